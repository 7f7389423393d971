// Descriptor ownership, the complete-write loop and file error messages.
#include "FileIO.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

std::string FileErrorMessage(std::string_view AAction, const std::string& AFileName, int AErrno) {
  std::string Message = "Cannot ";
  Message.append(AAction).append(" file \"").append(AFileName).append("\": ");
  return Message + SysErrorMessage(AErrno);
}

}  // namespace rtl
