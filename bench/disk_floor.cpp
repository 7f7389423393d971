// The disk floor of a durable upload: how many uploads a second this machine's disk allows when
// each does nothing but the writes the host makes durable before it answers 200. One upload is
// two saves, the raw body and then the photo, and each save is a temporary file written whole,
// fsync, rename over the target and fsync of the directory. THREADS workers run uploads side by
// side, each on its own item, the way as many connections would; the bytes come from memory.
//
//   disk_floor DIR RAW_FILE PHOTO_FILE THREADS SECONDS [WARMUP_SECONDS]
//
// Prints one line: "uploads=N seconds=S per_second=R". Checks the stored files at the end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& AWhat) {
  throw std::runtime_error(AWhat + ": " + std::strerror(errno));
}

std::string ReadWhole(const std::string& APath) {
  std::ifstream In(APath, std::ios::binary);
  if (!In) Fail("cannot read " + APath);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

void Sync(int AHandle, const std::string& AWhat) {
  while (::fsync(AHandle) != 0)
    if (errno != EINTR) Fail("fsync " + AWhat);
}

// Replaces `APath` by `AData` durably: temporary file, write, fsync, rename, directory fsync.
void Save(const std::string& ADir, const std::string& AName, const std::string& AData,
          unsigned ATurn) {
  const std::string Path = ADir + "/" + AName;
  const std::string Temp = Path + ".floor-" + std::to_string(ATurn);
  const int File = ::open(Temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (File < 0) Fail("create " + Temp);
  std::size_t Done = 0;
  while (Done < AData.size()) {
    const ssize_t Count = ::write(File, AData.data() + Done, AData.size() - Done);
    if (Count < 0 && errno == EINTR) continue;
    if (Count <= 0) Fail("write " + Temp);
    Done += static_cast<std::size_t>(Count);
  }
  Sync(File, Temp);
  if (::close(File) != 0) Fail("close " + Temp);
  if (::rename(Temp.c_str(), Path.c_str()) != 0) Fail("rename " + Temp);
  const int Directory = ::open(ADir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Directory < 0) Fail("open " + ADir);
  Sync(Directory, ADir);
  ::close(Directory);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 6) {
    std::fprintf(stderr,
                 "usage: disk_floor DIR RAW_FILE PHOTO_FILE THREADS SECONDS [WARMUP_SECONDS]\n");
    return 2;
  }
  try {
    const std::string Dir = argv[1];
    const std::string Raw = ReadWhole(argv[2]);
    const std::string Photo = ReadWhole(argv[3]);
    const unsigned Threads = static_cast<unsigned>(std::stoul(argv[4]));
    const double Seconds = std::stod(argv[5]);
    const double Warmup = argc > 6 ? std::stod(argv[6]) : 0.0;
    if (Threads == 0 || Seconds <= 0) throw std::runtime_error("THREADS and SECONDS must be > 0");

    const TClock::time_point Start = TClock::now() + std::chrono::duration_cast<TClock::duration>(
                                                         std::chrono::duration<double>(Warmup));
    const TClock::time_point End = Start + std::chrono::duration_cast<TClock::duration>(
                                               std::chrono::duration<double>(Seconds));
    std::atomic<std::uint64_t> Counted{0};
    std::atomic<bool> Failed{false};
    std::vector<std::thread> Workers;
    for (unsigned I = 0; I < Threads; ++I)
      Workers.emplace_back([&, I] {
        const std::string Item = "floor-" + std::to_string(I);
        try {
          // An upload counts when it completes inside the measured window.
          for (unsigned Turn = 0; !Failed; ++Turn) {
            Save(Dir, "raw_" + Item + ".jpg", Raw, Turn);
            Save(Dir, Item + ".jpg", Photo, Turn);
            const TClock::time_point Done = TClock::now();
            if (Done >= End) break;
            if (Done >= Start) ++Counted;
          }
        } catch (const std::exception& E) {
          std::fprintf(stderr, "disk_floor: %s\n", E.what());
          Failed = true;
        }
      });
    for (std::thread& T : Workers) T.join();
    if (Failed) return 1;

    for (unsigned I = 0; I < Threads; ++I) {
      const std::string Item = "floor-" + std::to_string(I);
      if (ReadWhole(Dir + "/raw_" + Item + ".jpg") != Raw ||
          ReadWhole(Dir + "/" + Item + ".jpg") != Photo)
        throw std::runtime_error("a stored file of " + Item + " differs from what was written");
      ::unlink((Dir + "/raw_" + Item + ".jpg").c_str());
      ::unlink((Dir + "/" + Item + ".jpg").c_str());
    }
    std::printf("uploads=%llu seconds=%.3f per_second=%.1f\n",
                static_cast<unsigned long long>(Counted.load()), Seconds,
                static_cast<double>(Counted.load()) / Seconds);
    return 0;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "disk_floor: %s\n", E.what());
    return 1;
  }
}
