// Internal helpers of the runtime's file operations: an owner of one POSIX file descriptor,
// the system calls resumed after an interrupt, the complete-write loop, the directory sync and
// the error message format shared by file streams and file saves. Not exported; each
// descriptor belongs to the one `TFileHandle` that holds it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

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
  // Hands the descriptor over to the caller, who closes it from then on.
  int Release() noexcept { return std::exchange(FHandle, -1); }

 private:
  int FHandle;
};

// open(2), read(2), ftruncate(2) and fsync(2), each called again for as long as it fails with
// EINTR; each returns what the call returns, -1 with errno set on failure.
int OpenNoInterrupt(const char* APath, int AFlags, mode_t AMode = 0) noexcept;
ssize_t ReadNoInterrupt(int AHandle, void* ABuffer, std::size_t ACount) noexcept;
int TruncateNoInterrupt(int AHandle, off_t ASize) noexcept;
int FsyncNoInterrupt(int AHandle) noexcept;

// Opens `AName` relative to the directory descriptor `ADirectory` with `AFlags` (no O_CREAT),
// resolving it beneath that directory only: a name or a symbolic link that leads out of it
// fails with EXDEV. Uses openat2(2) with RESOLVE_BENEATH, and where that refuses a way that
// only seems to lead out (an absolute link, ".." above the directory that comes back into it)
// or is missing (ENOSYS; EPERM from a seccomp filter older than the call), finds the file by
// the name following links (O_PATH, which opens nothing) and opens it only when /proc/self/fd
// places it in the directory. The descriptor, or -1 with errno set; interrupted calls are made
// again.
int OpenBeneath(int ADirectory, const char* AName, int AFlags);

// Writes all `ACount` bytes to `AHandle`, resuming after interrupts and partial writes;
// returns 0, or the errno of the failed write.
int WriteAll(int AHandle, const void* ABuffer, std::size_t ACount) noexcept;

// Flushes the entries of the directory `ADirectory` to disk; 0, or the errno of the failure.
// A file system that cannot sync a directory (EINVAL) counts as synced.
int SyncDirectory(const std::string& ADirectory) noexcept;

class TDirectorySyncs;
// The innermost `TDirectorySyncs` alive on the calling thread, or null.
TDirectorySyncs* CurrentDirectorySyncs() noexcept;

// "Cannot <AAction> file "<AFileName>": <system error text>".
std::string FileErrorMessage(std::string_view AAction, const std::string& AFileName, int AErrno);

}  // namespace rtl
