// File streams over a POSIX descriptor.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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

namespace {

constexpr int DIRECTORY_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;

// The directory at `APath` opened to look names up in, looked up once more after ESTALE; -1
// when the path names no directory. Throws `EFOpenError` for other failures.
int OpenDirectory(const std::string& APath) {
  int Handle = OpenNoInterrupt(APath.c_str(), DIRECTORY_FLAGS);
  if (Handle < 0 && errno == ESTALE) Handle = OpenNoInterrupt(APath.c_str(), DIRECTORY_FLAGS);
  if (Handle >= 0) return Handle;
  if (errno == ENOENT || errno == ENOTDIR) return -1;
  throw EFOpenError(FileErrorMessage("open", APath, errno));
}

bool SameFile(int AOne, int AOther) {
  struct stat One, Other;
  return ::fstat(AOne, &One) == 0 && ::fstat(AOther, &Other) == 0 && One.st_dev == Other.st_dev &&
         One.st_ino == Other.st_ino;
}

bool IsMissing(int AError) { return AError == ENOENT || AError == ENOTDIR; }

// What changes a file kept open: its entry saved, replaced, removed or renamed, its bytes or
// status changed, and the directory itself moved or removed.
constexpr std::uint32_t CHANGES = IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                  IN_DELETE_SELF | IN_MODIFY | IN_MOVE_SELF | IN_MOVED_FROM |
                                  IN_MOVED_TO;

// Whether `AName`, opened as `AStream`, is the one link of a regular file straight in the
// directory `ADirectory`, so that every change to it is a change in that directory; `ADevice` is
// then the device of the file system it lies on.
bool IsOnlyLinkIn(int ADirectory, const std::string& AName, const TFileStream& AStream,
                  dev_t& ADevice) {
  if (AName.find('/') != std::string::npos) return false;
  struct stat Entry, Opened;
  if (::fstatat(ADirectory, AName.c_str(), &Entry, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(Entry.st_mode) || Entry.st_nlink != 1 || ::fstat(AStream.Handle(), &Opened) != 0 ||
      Opened.st_dev != Entry.st_dev || Opened.st_ino != Entry.st_ino)
    return false;
  ADevice = Opened.st_dev;
  return true;
}

}  // namespace

std::unique_ptr<TFileStream> TFileStream::OpenIn(int ADirectory, const std::string& ADirectoryPath,
                                                 const std::string& AName, bool AFinal,
                                                 int& AError) {
  AError = 0;
  const int Flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  const int Handle = OpenBeneath(ADirectory, AName.c_str(), Flags);
  if (Handle < 0) {
    const int Error = errno;
    if (IsMissing(Error)) AError = Error;
    if (IsMissing(Error) || Error == EXDEV) return nullptr;
    if (Error == ESTALE && !AFinal) {
      AError = ESTALE;
      return nullptr;
    }
    // Other refusals (no permission, a socket, a loop of links) are errors only where a regular
    // file is there, as they were for an open made after `TFile::Exists`.
    struct stat Found;
    if (::fstatat(ADirectory, AName.c_str(), &Found, 0) != 0 || !S_ISREG(Found.st_mode))
      return nullptr;
    throw EFOpenError(FileErrorMessage("open", TPath::Combine(ADirectoryPath, AName), Error));
  }
  TFileHandle Owner(Handle);
  struct stat Status;
  if (::fstat(Handle, &Status) != 0)
    throw EFOpenError(
        FileErrorMessage("get the status of", TPath::Combine(ADirectoryPath, AName), errno));
  if (!S_ISREG(Status.st_mode)) return nullptr;
  const TFileStatus Opened{static_cast<std::int64_t>(Status.st_size),
                           static_cast<std::int64_t>(Status.st_mtim.tv_sec),
                           static_cast<std::int64_t>(Status.st_mtim.tv_nsec)};
  return std::unique_ptr<TFileStream>(
      new TFileStream(TPath::Combine(ADirectoryPath, AName), Owner.Release(), Opened));
}

std::unique_ptr<TFileStream> TFileStream::OpenRegularFileBeneath(const std::string& ADirectory,
                                                                 const std::string& AName) {
  const int Handle = OpenDirectory(ADirectory);
  if (Handle < 0) return nullptr;
  TFileHandle Directory(Handle);
  int Error = 0;
  std::unique_ptr<TFileStream> Stream = OpenIn(Directory.Get(), ADirectory, AName, false, Error);
  if (Error == ESTALE) Stream = OpenIn(Directory.Get(), ADirectory, AName, true, Error);
  return Stream;
}

TKeptDirectory::TKeptDirectory(std::string APath) : FPath(std::move(APath)) {}

TKeptDirectory::~TKeptDirectory() {
  FOpenFiles.clear();
  if (const int Watch = FWatch.load(); Watch >= 0) ::close(Watch);
  if (const int Handle = FHandle.load(); Handle >= 0) ::close(Handle);
  for (const int Handle : FRetired) ::close(Handle);
}

bool TKeptDirectory::MayHandOut(TFileSystemKind AKind, std::chrono::steady_clock::duration AAge) {
  switch (AKind) {
    case TFileSystemKind::Local:
      return true;
    case TFileSystemKind::Other:
      return AAge < NETWORK_KEPT_FOR;
    case TFileSystemKind::Overlay:
      return false;
  }
  return false;
}

std::unique_ptr<TFileStream> TKeptDirectory::OpenRegularFileToSend(const std::string& AName) {
  const int Held = Current();
  if (Held < 0) return nullptr;
  if (!LookForChanges(Held)) return OpenRegularFile(AName);
  // Taken before the open below begins, so that a file kept counts as older than it is.
  const auto Now = std::chrono::steady_clock::now();
  std::uint64_t Changes = 0;
  {
    std::shared_lock Shared(FFilesLock, std::adopt_lock);
    const auto Found = FOpenFiles.find(AName);
    if (Found != FOpenFiles.end() &&
        MayHandOut(FKind.load(std::memory_order_relaxed), Now - Found->second.Opened)) {
      // The stream holds the descriptor open while it lives, whatever is forgotten meanwhile.
      std::unique_ptr<TFileStream> Stream(new TFileStream(
          TPath::Combine(FPath, AName), Found->second.Handle->Handle, Found->second.Status));
      Stream->FShared = Found->second.Handle;
      Stream->FFileSystem = Found->second.FileSystem;
      return Stream;
    }
    Changes = FChanges;
  }
  std::unique_ptr<TFileStream> Stream = OpenRegularFile(AName);
  dev_t Device = 0;
  if (!Stream || !IsOnlyLinkIn(Held, AName, *Stream, Device)) return Stream;
  // Told once for the file kept, rather than asked by each caller that wants to know: on a
  // network file system the question goes to its servers. A file on the directory's own file
  // system is of its kind; only one mounted over its name is asked.
  Stream->FFileSystem = Device == FDevice.load(std::memory_order_relaxed)
                            ? FKind.load(std::memory_order_relaxed)
                            : FileSystemKind(Stream->Handle());
  // Declared before the lock, so that what it holds is closed after the lock is let go.
  TForgotten Forgotten;
  std::lock_guard Alone(FFilesLock);
  // A change taken in since the look above may have come before the open: the file is not kept.
  // One not yet taken in is taken in, and the file forgotten, before the next call hands it out.
  if (FChanges != Changes || FWatched.load(std::memory_order_relaxed) != Held) return Stream;
  ForgetLocked(AName, Forgotten);
  MakeRoomLocked(Now, Forgotten);
  Stream->FShared = std::make_shared<const TFileStream::TSharedHandle>(Stream->Handle());
  FOpenFiles.emplace(
      AName, TOpenFile{Stream->FShared, *Stream->OpenedStatus(), Now, *Stream->FFileSystem});
  return Stream;
}

void TKeptDirectory::Forget(const std::string& AName) {
  TForgotten Forgotten;
  std::lock_guard Alone(FFilesLock);
  ++FChanges;
  ForgetLocked(AName, Forgotten);
}

bool TKeptDirectory::HoldFilesOf(int AHeld) {
  FFilesLock.lock_shared();
  if (FWatched.load(std::memory_order_relaxed) == AHeld &&
      (FWatch.load(std::memory_order_relaxed) >= 0 ||
       FKind.load(std::memory_order_relaxed) == TFileSystemKind::Other))
    return true;
  FFilesLock.unlock_shared();
  return false;
}

bool TKeptDirectory::LookForChanges(int AHeld) {
  // Most calls find nothing told since the last look, which asking the count shows without
  // taking anything in, so calls on several threads need not wait for each other. A call that
  // takes changes in holds the lock alone until it has forgotten the files, so a call that finds
  // them taken in waits for that before it looks at the files. On a network file system there is
  // nothing to take in: the files' age decides.
  if (FWatched.load(std::memory_order_acquire) == AHeld) {
    if (FKind.load(std::memory_order_relaxed) == TFileSystemKind::Other) return HoldFilesOf(AHeld);
    const int Watch = FWatch.load(std::memory_order_acquire);
    if (Watch < 0) return false;
    int Pending = 0;
    if (::ioctl(Watch, FIONREAD, &Pending) == 0 && Pending == 0 && HoldFilesOf(AHeld)) return true;
  }
  {
    TForgotten Forgotten;
    std::lock_guard Alone(FFilesLock);
    if (FWatched.load(std::memory_order_relaxed) != AHeld) {
      ForgetOpenFilesLocked(Forgotten);
      if (const int Old = FWatch.exchange(-1); Old >= 0) ::close(Old);
      // Every change reaches inotify(7) watchers only where the kernel makes them itself: a
      // network file system's changes made by another machine, or an overlay's made to a layer
      // below it, are told of to nobody.
      const TFileSystemKind Kind = FileSystemKind(AHeld);
      int Watch = Kind == TFileSystemKind::Local ? ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC) : -1;
      // The watch is set on the directory held, whatever its path names by now.
      const std::string Directory = "/proc/self/fd/" + std::to_string(AHeld);
      if (Watch >= 0 && ::inotify_add_watch(Watch, Directory.c_str(), CHANGES) < 0) {
        ::close(Watch);
        Watch = -1;
      }
      struct stat Facts {};
      FDevice.store(::fstat(AHeld, &Facts) == 0 ? Facts.st_dev : 0, std::memory_order_relaxed);
      FKind.store(Kind, std::memory_order_relaxed);
      FWatch.store(Watch, std::memory_order_release);
      FWatched.store(AHeld, std::memory_order_release);
    }
    const int Watch = FWatch.load(std::memory_order_relaxed);
    if (Watch >= 0) {
      // Any change at all (a lost one, IN_Q_OVERFLOW, included) forgets every file kept open.
      alignas(inotify_event) char Events[4096];
      for (;;) {
        const ssize_t Count = ::read(Watch, Events, sizeof Events);
        if (Count > 0) {
          ++FChanges;
          ForgetOpenFilesLocked(Forgotten);
          continue;
        }
        if (Count < 0 && errno == EINTR) continue;
        if (Count < 0 && errno == EAGAIN) break;
        // A watch that cannot be read tells of nothing any more.
        ForgetOpenFilesLocked(Forgotten);
        ::close(FWatch.exchange(-1));
        break;
      }
    }
  }
  // Changes told of from here on are taken in by the next call, before it hands out a file.
  return HoldFilesOf(AHeld);
}

void TKeptDirectory::ForgetLocked(const std::string& AName, TForgotten& AForgotten) {
  if (const auto Found = FOpenFiles.find(AName); Found != FOpenFiles.end()) {
    AForgotten.push_back(std::move(Found->second.Handle));
    FOpenFiles.erase(Found);
  }
}

void TKeptDirectory::MakeRoomLocked(std::chrono::steady_clock::time_point ANow,
                                    TForgotten& AForgotten) {
  const TFileSystemKind Kind = FKind.load(std::memory_order_relaxed);
  const std::size_t Most =
      Kind == TFileSystemKind::Other ? MOST_OPEN_FILES_ON_NETWORK : MOST_OPEN_FILES;
  if (FOpenFiles.size() < Most) return;
  std::erase_if(FOpenFiles, [&](auto& AFile) {
    if (MayHandOut(Kind, ANow - AFile.second.Opened)) return false;
    AForgotten.push_back(std::move(AFile.second.Handle));
    return true;
  });
  if (FOpenFiles.size() >= Most) ForgetOpenFilesLocked(AForgotten);
}

void TKeptDirectory::ForgetOpenFilesLocked(TForgotten& AForgotten) {
  // A file still being read by a stream stays open until that stream goes.
  for (auto& [Name, File] : FOpenFiles) AForgotten.push_back(std::move(File.Handle));
  FOpenFiles.clear();
}

std::unique_ptr<TFileStream> TKeptDirectory::OpenRegularFile(const std::string& AName) {
  const int Held = Current();
  if (Held < 0) return nullptr;
  int Error = 0;
  std::unique_ptr<TFileStream> Stream = TFileStream::OpenIn(Held, FPath, AName, false, Error);
  if (Stream || Error == 0) return Stream;
  // Not there, or stale: the path may name another directory by now.
  const int Now = Refresh(Held, Error == ESTALE);
  if (Now < 0 || (Now == Held && Error != ESTALE)) return nullptr;
  return TFileStream::OpenIn(Now, FPath, AName, true, Error);
}

void TKeptDirectory::Revalidate() {
  const int Held = FHandle.load(std::memory_order_acquire);
  if (Held >= 0) Refresh(Held, false);
}

int TKeptDirectory::Current() {
  const int Held = FHandle.load(std::memory_order_acquire);
  if (Held >= 0) return Held;
  std::lock_guard Guard(FLock);
  if (const int Opened = FHandle.load(std::memory_order_relaxed); Opened >= 0) return Opened;
  const int Handle = OpenDirectory(FPath);
  FHandle.store(Handle, std::memory_order_release);
  return Handle;
}

int TKeptDirectory::Refresh(int AHeld, bool AStale) {
  std::lock_guard Guard(FLock);
  // Another thread may have looked already.
  if (const int Held = FHandle.load(std::memory_order_relaxed); Held != AHeld) return Held;
  const int Handle = OpenDirectory(FPath);
  if (Handle >= 0 && !AStale && SameFile(Handle, AHeld)) {
    ::close(Handle);
    return AHeld;
  }
  FRetired.push_back(AHeld);
  FHandle.store(Handle, std::memory_order_release);
  return Handle;
}

TFileStream::~TFileStream() {
  if (!FShared) ::close(FHandle);
}

TFileStream::TSharedHandle::~TSharedHandle() { ::close(Handle); }

std::int64_t TFileStream::Read(void* ABuffer, std::int64_t ACount) {
  if (ACount <= 0) return 0;
  ssize_t Count = 0;
  if (FShared) {
    do Count = ::pread(FHandle, ABuffer, static_cast<std::size_t>(ACount), FPosition);
    while (Count < 0 && errno == EINTR);
  } else {
    Count = ReadNoInterrupt(FHandle, ABuffer, static_cast<std::size_t>(ACount));
  }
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
  if (FShared) {
    const std::int64_t Base = AOrigin == TSeekOrigin::soEnd       ? GetSize()
                              : AOrigin == TSeekOrigin::soCurrent ? FPosition
                                                                  : 0;
    if (Base + AOffset < 0) throw EStreamError(FileErrorMessage("seek in", FFileName, EINVAL));
    return FPosition = Base + AOffset;
  }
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
