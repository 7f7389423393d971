// A file system in user space for the stall tests: it shows the regular files of a directory,
// read-only, and makes the opens or the reads of one of them wait until SIGUSR1 lets them go,
// as a store on a hung network mount does. Each call that starts waiting writes the line
// "stalled" to stdout. Runs in the foreground with a thread per call until SIGTERM, which
// unmounts it.
//
//   stall-fs SOURCE MOUNTPOINT NAME open|read
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::string Source;
std::string Stalled;  // "/NAME"
bool StallOpens = false;
std::atomic<bool> Released{false};

void Release(int) { Released = true; }

// Waits, when `APath` is the stalled file and `AOpen` is what stalls, until SIGUSR1 came.
void StallIf(const char* APath, bool AOpen) {
  if (Stalled != APath || AOpen != StallOpens || Released) return;
  static constexpr char LINE[] = "stalled\n";
  (void)!::write(STDOUT_FILENO, LINE, sizeof LINE - 1);
  while (!Released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::string SourcePath(const char* APath) { return Source + APath; }

int GetAttr(const char* APath, struct stat* AStatus, fuse_file_info*) {
  if (::stat(SourcePath(APath).c_str(), AStatus) != 0) return -errno;
  if (!S_ISDIR(AStatus->st_mode) && !S_ISREG(AStatus->st_mode)) return -ENOENT;
  AStatus->st_mode = S_ISDIR(AStatus->st_mode) ? (S_IFDIR | 0755) : (S_IFREG | 0444);
  return 0;
}

int ReadDir(const char* APath, void* ABuffer, fuse_fill_dir_t AFill, off_t, fuse_file_info*,
            fuse_readdir_flags) {
  DIR* Directory = ::opendir(SourcePath(APath).c_str());
  if (!Directory) return -errno;
  while (dirent* Entry = ::readdir(Directory))
    AFill(ABuffer, Entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  ::closedir(Directory);
  return 0;
}

int Open(const char* APath, fuse_file_info* AInfo) {
  if ((AInfo->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  StallIf(APath, true);
  const int Handle = ::open(SourcePath(APath).c_str(), O_RDONLY | O_CLOEXEC);
  if (Handle < 0) return -errno;
  AInfo->fh = static_cast<std::uint64_t>(Handle);
  return 0;
}

int Read(const char* APath, char* ABuffer, std::size_t ASize, off_t AOffset,
         fuse_file_info* AInfo) {
  StallIf(APath, false);
  const ssize_t Count = ::pread(static_cast<int>(AInfo->fh), ABuffer, ASize, AOffset);
  return Count < 0 ? -errno : static_cast<int>(Count);
}

int ReleaseFile(const char*, fuse_file_info* AInfo) {
  ::close(static_cast<int>(AInfo->fh));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || (std::strcmp(argv[4], "open") != 0 && std::strcmp(argv[4], "read") != 0)) {
    std::fprintf(stderr, "usage: %s SOURCE MOUNTPOINT NAME open|read\n", argv[0]);
    return 2;
  }
  Source = argv[1];
  Stalled = std::string("/") + argv[3];
  StallOpens = std::strcmp(argv[4], "open") == 0;
  struct sigaction Action {};
  Action.sa_handler = Release;
  ::sigaction(SIGUSR1, &Action, nullptr);
  fuse_operations Operations{};
  Operations.getattr = GetAttr;
  Operations.readdir = ReadDir;
  Operations.open = Open;
  Operations.read = Read;
  Operations.release = ReleaseFile;
  char Foreground[] = "-f";
  char Options[] = "-o";
  char Values[] = "ro,fsname=stall-fs";
  char* Args[] = {argv[0], Foreground, Options, Values, argv[2], nullptr};
  return fuse_main(5, Args, &Operations, nullptr);
}
