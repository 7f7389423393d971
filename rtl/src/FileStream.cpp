// File streams over a POSIX descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "FileIO.h"
#include "rtl/Classes.h"
#include "rtl/IOUtils.h"

namespace rtl {

namespace {

int OpenFlags(std::uint16_t AMode) {
  if ((AMode & fmCreate) == fmCreate) return O_RDWR | O_CREAT | O_TRUNC;
  switch (AMode & 0x0003) {
    case fmOpenRead:
      return O_RDONLY;
    case fmOpenWrite:
      return O_WRONLY;
    case fmOpenReadWrite:
      return O_RDWR;
    default:
      return -1;
  }
}

}  // namespace

TFileStream::TFileStream(const std::string& AFileName, std::uint16_t AMode) : FFileName(AFileName) {
  const bool Create = (AMode & fmCreate) == fmCreate;
  const int Flags = OpenFlags(AMode);
  if (Flags < 0) throw EFOpenError(FileErrorMessage("open", FFileName, EINVAL));
  FHandle = OpenNoInterrupt(FFileName.c_str(), Flags | O_CLOEXEC, 0666);
  // A stale handle means the file behind the name was replaced meanwhile: the name now leads
  // to the new one.
  if (FHandle < 0 && errno == ESTALE && !Create)
    FHandle = OpenNoInterrupt(FFileName.c_str(), Flags | O_CLOEXEC, 0666);
  if (FHandle < 0) {
    if (Create) throw EFCreateError(FileErrorMessage("create", FFileName, errno));
    throw EFOpenError(FileErrorMessage("open", FFileName, errno));
  }
}

TFileStream::TFileStream(std::string AFileName, int AHandle, const TFileStatus& AStatus)
    : FFileName(std::move(AFileName)), FHandle(AHandle), FOpenedStatus(AStatus) {}

std::unique_ptr<TFileStream> TFileStream::OpenRegularFileBeneath(const std::string& ADirectory,
                                                                 const std::string& AName) {
  std::string Path = TPath::Combine(ADirectory, AName);
  const int DirectoryFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  int DirectoryHandle = OpenNoInterrupt(ADirectory.c_str(), DirectoryFlags);
  if (DirectoryHandle < 0 && errno == ESTALE)
    DirectoryHandle = OpenNoInterrupt(ADirectory.c_str(), DirectoryFlags);
  if (DirectoryHandle < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return nullptr;
    throw EFOpenError(FileErrorMessage("open", ADirectory, errno));
  }
  TFileHandle Directory(DirectoryHandle);
  const int Flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  int Handle = OpenBeneath(Directory.Get(), AName.c_str(), Flags);
  if (Handle < 0 && errno == ESTALE) Handle = OpenBeneath(Directory.Get(), AName.c_str(), Flags);
  if (Handle < 0) {
    const int Error = errno;
    if (Error == ENOENT || Error == ENOTDIR || Error == EXDEV) return nullptr;
    // Other refusals (no permission, a socket, a loop of links) are errors only where a regular
    // file is there, as they were for an open made after `TFile::Exists`.
    struct stat Found;
    if (::fstatat(Directory.Get(), AName.c_str(), &Found, 0) != 0 || !S_ISREG(Found.st_mode))
      return nullptr;
    throw EFOpenError(FileErrorMessage("open", Path, Error));
  }
  TFileHandle Owner(Handle);
  struct stat Status;
  if (::fstat(Handle, &Status) != 0)
    throw EFOpenError(FileErrorMessage("get the status of", Path, errno));
  if (!S_ISREG(Status.st_mode)) return nullptr;
  const TFileStatus Opened{static_cast<std::int64_t>(Status.st_size),
                           static_cast<std::int64_t>(Status.st_mtim.tv_sec),
                           static_cast<std::int64_t>(Status.st_mtim.tv_nsec)};
  return std::unique_ptr<TFileStream>(new TFileStream(std::move(Path), Owner.Release(), Opened));
}

TFileStream::~TFileStream() { ::close(FHandle); }

std::int64_t TFileStream::Read(void* ABuffer, std::int64_t ACount) {
  if (ACount <= 0) return 0;
  const ssize_t Count = ReadNoInterrupt(FHandle, ABuffer, static_cast<std::size_t>(ACount));
  if (Count < 0) throw EReadError(FileErrorMessage("read", FFileName, errno));
  FPosition += Count;
  return Count;
}

std::int64_t TFileStream::Write(const void* ABuffer, std::int64_t ACount) {
  if (ACount <= 0) return 0;
  if (int Error = WriteAll(FHandle, ABuffer, static_cast<std::size_t>(ACount))) {
    // Part of the bytes may have gone out before the failure: the offset says how many.
    const off_t Position = ::lseek(FHandle, 0, SEEK_CUR);
    if (Position >= 0) FPosition = Position;
    throw EWriteError(FileErrorMessage("write", FFileName, Error));
  }
  FPosition += ACount;
  return ACount;
}

std::int64_t TFileStream::Seek(std::int64_t AOffset, TSeekOrigin AOrigin) {
  if (AOffset == 0 && AOrigin == TSeekOrigin::soCurrent) return FPosition;
  int Whence = SEEK_SET;
  if (AOrigin == TSeekOrigin::soCurrent) Whence = SEEK_CUR;
  if (AOrigin == TSeekOrigin::soEnd) Whence = SEEK_END;
  const off_t Position = ::lseek(FHandle, AOffset, Whence);
  if (Position < 0) throw EStreamError(FileErrorMessage("seek in", FFileName, errno));
  FPosition = Position;
  return Position;
}

std::int64_t TFileStream::GetSize() {
  struct stat Status;
  if (::fstat(FHandle, &Status) != 0)
    throw EStreamError(FileErrorMessage("get the size of", FFileName, errno));
  return Status.st_size;
}

void TFileStream::SetSize(std::int64_t ASize) {
  if (TruncateNoInterrupt(FHandle, ASize) != 0)
    throw EStreamError(FileErrorMessage("resize", FFileName, errno));
}

}  // namespace rtl
