// The host over a store that stalls: a file system in user space (support/StallFs.cpp) is the
// store, and it makes the opens or the reads of one photo wait until it lets them go, as a
// hung network mount does. While that photo waits, the host still accepts, answers /health
// and the other photos, and a stop ends it. Skipped where no file system in user space can be
// mounted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "support/HostProcess.h"
#include "support/RawHttp.h"

namespace {

namespace fs = std::filesystem;
using namespace QuarnelHost::testing;
using namespace rtl::testing;
using namespace std::chrono_literals;

constexpr long FUSE_MAGIC = 0x65735546;
const std::string CAT = RandomBytes(20000, 31);
const std::string SLOW = RandomBytes(300000, 32);  // more than one read of the file system

std::string Get(const std::string& APath) {
  return "GET " + APath + " HTTP/1.1\r\nHost: stall\r\nConnection: close\r\n\r\n";
}

struct TStallCase {
  const char* Name;
  const char* Stalls;  // what of the slow photo waits: "open" or "read"
};

class Stall : public testing::TestWithParam<TStallCase> {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
      GTEST_SKIP() << "/dev/fuse is missing or not ours: no file system in user space here";
    fs::create_directories(QUARNEL_STALL_STORE);
    WriteFile(Source.Path() + "/cat.jpg", CAT);
    WriteFile(Source.Path() + "/slow.jpg", SLOW);
    Fs.emplace(std::vector<std::string>{QUARNEL_STALL_FS_PATH, Source.Path(), QUARNEL_STALL_STORE,
                                        "slow.jpg", GetParam().Stalls});
    const auto Until = std::chrono::steady_clock::now() + 10s;
    struct statfs Info {};
    while (::statfs(QUARNEL_STALL_STORE, &Info) != 0 || Info.f_type != FUSE_MAGIC) {
      if (!Fs->Running() || std::chrono::steady_clock::now() > Until)
        GTEST_SKIP() << "cannot mount a file system in user space: " << Fs->Stderr();
      std::this_thread::sleep_for(10ms);
    }
    Host.emplace(std::vector<std::string>{"--module", QUARNEL_STALL_MODULE_PATH, "--threads", "2",
                                          "--stop-deadline", "1"});
    // As many quick calls as would earn a route the event loop on a local disk.
    for (int I = 0; I < 40; ++I)
      ASSERT_EQ(Exchange(Host->Port(), Get("/images/cat/photo")).Status, 200);
  }

  void TearDown() override {
    if (Fs) Fs->Signal(SIGUSR1);
    Host.reset();
    if (Fs) {
      Fs->Signal(SIGTERM);
      Fs->Wait(10s);
    }
    ::umount2(QUARNEL_STALL_STORE, MNT_DETACH);  // left only by a file system that died
  }

  // Waits (at most 10 s) until a call on the slow photo is waiting in the file system.
  bool WaitForStall() {
    const auto Until = std::chrono::steady_clock::now() + 10s;
    while (Fs->Stdout().find("stalled") == std::string::npos) {
      if (std::chrono::steady_clock::now() > Until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  TTempDir Source;
  std::optional<TChildProcess> Fs;
  std::optional<THostProcess> Host;
};

// Two downloads of the slow photo wait in the store; new connections on both event loops get
// the other photo and /health meanwhile, and once the store lets go both downloads complete.
TEST_P(Stall, OnePhotoWaitsAndTheRestIsServed) {
  TRawConnection First(Host->Port());
  TRawConnection Second(Host->Port());
  ASSERT_TRUE(First.Send(Get("/images/slow/photo")));
  ASSERT_TRUE(Second.Send(Get("/images/slow/photo")));
  ASSERT_TRUE(WaitForStall()) << Host->Log();
  for (int I = 0; I < 4; ++I) {
    const TRawAnswer Cat = Exchange(Host->Port(), Get("/images/cat/photo"));
    EXPECT_EQ(Cat.Status, 200);
    EXPECT_TRUE(Cat.Body == CAT) << "answer " << I << " has " << Cat.Body.size() << " bytes";
  }
  EXPECT_EQ(Exchange(Host->Port(), Get("/health")).Status, 200);

  Fs->Signal(SIGUSR1);
  for (TRawConnection* Connection : {&First, &Second}) {
    TAnswerReader Reader(Connection->ReadUntilClosed());
    const std::optional<TRawAnswer> Slow = Reader.Next();
    ASSERT_TRUE(Slow) << Reader.Rest().substr(0, 200);
    EXPECT_EQ(Slow->Status, 200);
    EXPECT_TRUE(Slow->Body == SLOW) << Slow->Body.size() << " bytes";
  }
}

// A stop signal while a download waits in the store: the host ends soon after the stop deadline
// (1 s here) rather than for as long as the store hangs, and says why it did not finish. A
// thread whose open the file system has taken and not answered holds even an ending process in
// the kernel, so the exit itself is awaited once the store lets go.
TEST_P(Stall, AStopEndsTheHostWhileAPhotoWaits) {
  TRawConnection Slow(Host->Port());
  ASSERT_TRUE(Slow.Send(Get("/images/slow/photo")));
  ASSERT_TRUE(WaitForStall()) << Host->Log();
  const auto Begun = std::chrono::steady_clock::now();
  Host->Signal(SIGTERM);
  while (Host->Log().find("calls on the store have not returned") == std::string::npos &&
         std::chrono::steady_clock::now() - Begun < 15s)
    std::this_thread::sleep_for(50ms);
  EXPECT_LT(std::chrono::steady_clock::now() - Begun, 15s) << Host->Log();
  Fs->Signal(SIGUSR1);
  EXPECT_EQ(Host->Stop(), 1);
}

INSTANTIATE_TEST_SUITE_P(Stalls, Stall,
                         testing::Values(TStallCase{"Open", "open"}, TStallCase{"Read", "read"}),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

}  // namespace
