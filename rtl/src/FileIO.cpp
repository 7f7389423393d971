// Descriptor ownership, the complete-write loop, the directory sync and file error messages.
#include "FileIO.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "rtl/SysUtils.h"

namespace rtl {

namespace {

template <class TCall>
auto NoInterrupt(TCall ACall) noexcept {
  for (;;) {
    const auto Result = ACall();
    if (Result >= 0 || errno != EINTR) return Result;
  }
}

// The path the kernel gives for the open descriptor `AHandle`, or false with errno set.
bool DescriptorPath(int AHandle, std::string& APath) {
  const std::string Link = "/proc/self/fd/" + std::to_string(AHandle);
  APath.resize(PATH_MAX);
  const ssize_t Length = ::readlink(Link.c_str(), APath.data(), APath.size());
  if (Length < 0) return false;
  if (static_cast<std::size_t>(Length) == APath.size()) {
    errno = ENAMETOOLONG;
    return false;
  }
  APath.resize(static_cast<std::size_t>(Length));
  return true;
}

// Finds `AName` following every link and opens the file only when it lies beneath
// `ADirectory`: what lies elsewhere (a device, say) is never opened.
int OpenCheckedBeneath(int ADirectory, const char* AName, int AFlags) {
  TFileHandle Found(NoInterrupt([&] { return ::openat(ADirectory, AName, O_PATH | O_CLOEXEC); }));
  if (Found.Get() < 0) return -1;
  std::string Directory, File;
  if (!DescriptorPath(ADirectory, Directory) || !DescriptorPath(Found.Get(), File)) {
    const int Error = errno;
    Found.Close();
    errno = Error;
    return -1;
  }
  const bool Beneath = Directory == "/" || (File.size() > Directory.size() + 1 &&
                                            File.compare(0, Directory.size(), Directory) == 0 &&
                                            File[Directory.size()] == '/');
  if (!Beneath) {
    Found.Close();
    errno = EXDEV;
    return -1;
  }
  // Opened through the descriptor, which holds the file found, with no second look-up of the
  // name.
  const std::string Reopen = "/proc/self/fd/" + std::to_string(Found.Get());
  return NoInterrupt([&] { return ::open(Reopen.c_str(), AFlags); });
}

}  // namespace

TFileHandle::~TFileHandle() { Close(); }

int TFileHandle::Close() noexcept {
  if (FHandle < 0) return 0;
  // The descriptor is gone after close whatever it returns, so it is never closed twice.
  const int Result = ::close(FHandle);
  FHandle = -1;
  return Result == 0 || errno == EINTR ? 0 : errno;
}

int OpenNoInterrupt(const char* APath, int AFlags, mode_t AMode) noexcept {
  return NoInterrupt([&] { return ::open(APath, AFlags, AMode); });
}

ssize_t ReadNoInterrupt(int AHandle, void* ABuffer, std::size_t ACount) noexcept {
  return NoInterrupt([&] { return ::read(AHandle, ABuffer, ACount); });
}

int TruncateNoInterrupt(int AHandle, off_t ASize) noexcept {
  return NoInterrupt([&] { return ::ftruncate(AHandle, ASize); });
}

int FsyncNoInterrupt(int AHandle) noexcept {
  return NoInterrupt([&] { return ::fsync(AHandle); });
}

int OpenBeneath(int ADirectory, const char* AName, int AFlags) {
  open_how How{};
  How.flags = static_cast<std::uint64_t>(AFlags);
  How.resolve = RESOLVE_BENEATH;
  const long Handle =
      NoInterrupt([&] { return ::syscall(SYS_openat2, ADirectory, AName, &How, sizeof How); });
  if (Handle >= 0) return static_cast<int>(Handle);
  if (errno != EXDEV && errno != ENOSYS && errno != EPERM) return -1;
  return OpenCheckedBeneath(ADirectory, AName, AFlags);
}

int WriteAll(int AHandle, const void* ABuffer, std::size_t ACount) noexcept {
  auto* Next = static_cast<const std::uint8_t*>(ABuffer);
  while (ACount > 0) {
    const ssize_t Written = ::write(AHandle, Next, ACount);
    if (Written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    Next += Written;
    ACount -= static_cast<std::size_t>(Written);
  }
  return 0;
}

int SyncDirectory(const std::string& ADirectory) noexcept {
  TFileHandle Directory(OpenNoInterrupt(ADirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (Directory.Get() < 0) return errno;
  // Some file systems cannot sync a directory (EINVAL); the files in it are synced already.
  if (FsyncNoInterrupt(Directory.Get()) != 0 && errno != EINVAL) return errno;
  return 0;
}

std::string FileErrorMessage(std::string_view AAction, const std::string& AFileName, int AErrno) {
  std::string Message = "Cannot ";
  Message.append(AAction).append(" file \"").append(AFileName).append("\": ");
  return Message + SysErrorMessage(AErrno);
}

}  // namespace rtl
