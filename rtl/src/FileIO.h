// Internal helpers of the runtime's file operations: an owner of one POSIX file descriptor,
// the complete-write loop and the error message format shared by file streams and file saves.
// Not exported; each descriptor belongs to the one `TFileHandle` that holds it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rtl {

class TFileHandle {
 public:
  explicit TFileHandle(int AHandle) noexcept : FHandle(AHandle) {}
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;
  ~TFileHandle();

  int Get() const noexcept { return FHandle; }
  // Closes the descriptor now; returns 0, or the errno of a failed close.
  int Close() noexcept;

 private:
  int FHandle;
};

// Writes all `ACount` bytes to `AHandle`, resuming after interrupts and partial writes;
// returns 0, or the errno of the failed write.
int WriteAll(int AHandle, const void* ABuffer, std::size_t ACount) noexcept;

// "Cannot <AAction> file "<AFileName>": <system error text>".
std::string FileErrorMessage(std::string_view AAction, const std::string& AFileName, int AErrno);

}  // namespace rtl
