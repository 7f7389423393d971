// The cluster as scripts/cluster.sh brings it up: three hosts, each in its own mount namespace
// on its own mount of one replica-3 Gluster volume, behind HAProxy, all on 127.0.77.0/24.
// One cluster serves the whole suite, which runs in order: reads across hosts, a conditional
// GET across hosts, saves racing on one item, a stale/torn probe, a brick killed while saves go on,
// a host killed under reads. Needs root, /dev/fuse, Gluster and HAProxy; without them it exits 77
// (skipped) and says why.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/HostProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using QuarnelHost::testing::Curl;
using QuarnelHost::testing::RunProgram;
using QuarnelHost::testing::TCurlResult;
using QuarnelHost::testing::TProgramResult;
using rtl::testing::RandomBytes;
using rtl::testing::ReadFile;
using rtl::testing::TTempDir;
using rtl::testing::WriteFile;

const std::string NET = "127.0.77";
const std::string BALANCER = "http://" + NET + ".10:8080";
const std::string DIR = QUARNEL_CLUSTER_DIR;

std::string HostUrl(int ANode) { return "http://" + NET + ".1" + std::to_string(ANode) + ":8080"; }
std::string NodeDir(int ANode) { return DIR + "/node" + std::to_string(ANode); }
std::string BrickDir(int ANode) { return NodeDir(ANode) + "/brick/photos"; }

// Why the cluster cannot run here, or empty when it can.
std::string MissingRequirement() {
  if (::geteuid() != 0) return "needs root (Gluster bricks, FUSE mounts, mount namespaces)";
  if (!fs::exists("/dev/fuse")) return "needs /dev/fuse";
  for (const char* Tool : {"glusterd", "gluster", "glusterfs", "haproxy", "unshare", "curl"}) {
    if (std::system(("command -v " + std::string(Tool) + " >/dev/null 2>&1").c_str()) != 0)
      return std::string("needs ") + Tool + " (scripts/setup.sh installs it)";
  }
  return {};
}

TProgramResult ClusterScript(const std::string& ACommand) {
  return RunProgram({"/usr/bin/env", "QUARNEL_CLUSTER_DIR=" + DIR, "QUARNEL_CLUSTER_NET=" + NET,
                     "QUARNEL_HOST=" QUARNEL_HOST_PATH, "QUARNEL_MODULE=" QUARNEL_CLUSTER_MODULE,
                     "QUARNEL_STORE=" QUARNEL_CLUSTER_STORE, "QUARNEL_HOST_ARGS=--threads 2",
                     "bash", QUARNEL_CLUSTER_SCRIPT, ACommand},
                    180s);
}

TProgramResult Gluster(const std::vector<std::string>& AArgs) {
  std::vector<std::string> Command{"gluster", "--mode=script",
                                   "--glusterd-sock=" + NodeDir(1) + "/run/glusterd.socket"};
  Command.insert(Command.end(), AArgs.begin(), AArgs.end());
  return RunProgram(Command, 60s);
}

// The first pid in the pid files matching `APattern` under `ADirectory`.
pid_t PidFrom(const std::string& ADirectory, const std::string& APattern) {
  for (const auto& Entry : fs::recursive_directory_iterator(ADirectory)) {
    if (Entry.path().filename().string().find(APattern) != std::string::npos)
      return std::stoi(ReadFile(Entry.path().string()));
  }
  return -1;
}

// Every file a brick holds for the store (Gluster's own entries left out), with its content.
std::map<std::string, std::string> BrickFiles(int ANode) {
  std::map<std::string, std::string> Files;
  for (const auto& Entry : fs::directory_iterator(BrickDir(ANode))) {
    const std::string Name = Entry.path().filename().string();
    if (Name.rfind(".glusterfs", 0) == 0) continue;
    Files[Name] = Entry.is_regular_file() ? ReadFile(Entry.path().string()) : "<not a file>";
  }
  return Files;
}

// Entries still to be healed, added up over the bricks that answered, and how many answered.
struct THealCount {
  int Pending = 0;
  int Bricks = 0;
};
THealCount PendingHeals() {
  TProgramResult R = Gluster({"volume", "heal", "photos", "statistics", "heal-count"});
  static const std::regex ENTRIES("Number of entries: ([0-9]+)");
  THealCount Count;
  for (std::sregex_iterator It(R.Stdout.begin(), R.Stdout.end(), ENTRIES), End; It != End; ++It) {
    Count.Pending += std::stoi((*It)[1]);
    ++Count.Bricks;
  }
  return Count;
}

class Cluster : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // What an earlier run left is stopped and unmounted first: removing DIR must not reach
    // into a live mount.
    TProgramResult Down = ClusterScript("down");
    ASSERT_EQ(Down.ExitCode, 0) << Down.Stderr;
    fs::remove_all(DIR);
    fs::create_directories(QUARNEL_CLUSTER_STORE);
    TProgramResult Up = ClusterScript("up");
    ASSERT_EQ(Up.ExitCode, 0) << Up.Stdout << Up.Stderr;
    ASSERT_EQ(Up.Stdout, BALANCER + "\n");
  }
  static void TearDownTestSuite() {
    TProgramResult Down = ClusterScript("down");
    EXPECT_EQ(Down.ExitCode, 0) << Down.Stderr;
    TProgramResult Mounts = RunProgram({"findmnt", "-rn", "-o", "TARGET"});
    EXPECT_EQ(Mounts.Stdout.find(DIR), std::string::npos) << Mounts.Stdout;
    if (!::testing::UnitTest::GetInstance()->Failed()) fs::remove_all(DIR);
  }

  static std::string PhotoFile(const std::string& AContent) {
    static std::atomic<int> Count{0};
    const std::string Path = Scratch().File("photo" + std::to_string(Count++) + ".jpg");
    WriteFile(Path, AContent);
    return Path;
  }
  static TTempDir& Scratch() {
    static TTempDir Dir;
    return Dir;
  }

  // Saves `AContent` as the photo of `AItem` through `ABase`; curl's exit code and the status.
  static std::pair<int, int> Save(const std::string& ABase, const std::string& AItem,
                                  const std::string& APhotoFile) {
    TCurlResult R = Curl({"--max-time", "20", "-F", "photo=@" + APhotoFile + ";type=image/jpeg",
                          ABase + "/images/" + AItem + "/photo"});
    return {R.ExitCode, R.Status};
  }
  static TCurlResult Get(const std::string& ABase, const std::string& AItem) {
    return Curl({"--max-time", "20", ABase + "/images/" + AItem + "/photo"});
  }
};

TEST_F(Cluster, SavedThroughOneReadThroughEveryOther) {
  const std::string ViaBalancer = RandomBytes(256 * 1024, 1);
  const std::string ViaHost = RandomBytes(3 * 1024 * 1024 + 5, 2);
  ASSERT_EQ(Save(BALANCER, "balanced", PhotoFile(ViaBalancer)), std::make_pair(0, 200));
  ASSERT_EQ(Save(HostUrl(1), "direct", PhotoFile(ViaHost)), std::make_pair(0, 200));
  for (const std::string& Base : {HostUrl(2), HostUrl(3), BALANCER}) {
    for (const auto& [Item, Content] :
         {std::pair{"balanced", &ViaBalancer}, {"direct", &ViaHost}}) {
      TCurlResult R = Get(Base, Item);
      EXPECT_EQ(R.Status, 200) << Base << " " << Item;
      EXPECT_TRUE(R.Body == *Content) << Base << " " << Item << ": " << R.Body.size() << " bytes";
    }
  }
}

// The tag comes from the file's size and modification time, which every replica keeps alike:
// a tag one host gave lets another answer 304.
TEST_F(Cluster, ConditionalGetThroughAnotherHostGivesTheSameTag) {
  ASSERT_EQ(Save(HostUrl(1), "tagged", PhotoFile(RandomBytes(100 * 1024, 3))),
            std::make_pair(0, 200));
  TCurlResult First = Get(HostUrl(1), "tagged");
  ASSERT_EQ(First.Status, 200);
  const std::optional<std::string> Tag = First.Header("ETag");
  ASSERT_TRUE(Tag.has_value());
  for (int Node : {2, 3}) {
    EXPECT_EQ(Get(HostUrl(Node), "tagged").Header("ETag"), Tag) << Node;
    TCurlResult Again = Curl({"--max-time", "20", "-H", "If-None-Match: " + *Tag,
                              HostUrl(Node) + "/images/tagged/photo"});
    EXPECT_EQ(Again.Status, 304) << Node;
    EXPECT_EQ(Again.Header("ETag"), Tag) << Node;
    EXPECT_EQ(Again.Body, "") << Node;
  }
}

// Two hosts saving one item at once: the last rename wins, as on one disk, and no save leaves
// a temporary file behind.
TEST_F(Cluster, RacingSavesOfOneItemLeaveOneWholePhoto) {
  constexpr int ROUNDS = 8;
  for (int Round = 0; Round < ROUNDS; ++Round) {
    const std::string A = RandomBytes(512 * 1024, 100 + Round);
    const std::string B = RandomBytes(512 * 1024, 200 + Round);
    const std::string FileA = PhotoFile(A), FileB = PhotoFile(B);
    std::pair<int, int> ResultA, ResultB;
    std::thread First([&] { ResultA = Save(HostUrl(1), "raced", FileA); });
    std::thread Second([&] { ResultB = Save(HostUrl(2), "raced", FileB); });
    First.join();
    Second.join();
    ASSERT_EQ(ResultA, std::make_pair(0, 200)) << Round;
    ASSERT_EQ(ResultB, std::make_pair(0, 200)) << Round;
    const std::string Seen = Get(HostUrl(3), "raced").Body;
    EXPECT_TRUE(Seen == A || Seen == B) << "round " << Round << ": " << Seen.size() << " bytes";
    EXPECT_TRUE(Get(HostUrl(1), "raced").Body == Seen) << Round;
  }
  for (int Node = 1; Node <= 3; ++Node) {
    for (const auto& [Name, Content] : BrickFiles(Node))
      EXPECT_EQ(Name.find(".tmp"), std::string::npos) << "node " << Node << ": " << Name;
  }
}

// Numbered photos saved one after another on host 1 while hosts 2 and 3 read: a read that
// starts after a save has answered must show that photo or a later one (not stale), and
// every read shows one whole photo (not torn).
TEST_F(Cluster, ReadersOnOtherHostsSeeNoStaleOrTornPhoto) {
  constexpr int SAVES = 150;
  constexpr auto LIMIT = 60s;
  auto Content = [](int ANumber) {
    return "photo " + std::to_string(ANumber) + "\n" + RandomBytes(64 * 1024, 1000 + ANumber);
  };
  std::vector<std::string> Files;
  for (int N = 0; N <= SAVES; ++N) Files.push_back(PhotoFile(Content(N)));
  ASSERT_EQ(Save(HostUrl(1), "numbered", Files[0]), std::make_pair(0, 200));

  std::mutex Lock;
  std::vector<Clock::time_point> Saved(SAVES + 1, Clock::time_point::min());
  std::atomic<bool> Done{false};
  std::atomic<int> Reads{0}, Stale{0}, Torn{0}, Failed{0}, SaveFailures{0};
  const auto Deadline = Clock::now() + LIMIT;
  auto Reader = [&](int ANode) {
    while (!Done && Clock::now() < Deadline) {
      const auto Start = Clock::now();
      TCurlResult R = Get(HostUrl(ANode), "numbered");
      ++Reads;
      if (R.ExitCode != 0 || R.Status != 200) {
        ++Failed;
        continue;
      }
      const int Number = std::atoi(R.Body.c_str() + 6);
      if (R.Body.rfind("photo ", 0) != 0 || Number < 0 || Number > SAVES ||
          R.Body != Content(Number)) {
        ++Torn;
        continue;
      }
      // Saves answer in order, so the next one alone tells.
      std::lock_guard Guard(Lock);
      if (Number < SAVES && Saved[Number + 1] != Clock::time_point::min() &&
          Saved[Number + 1] < Start)
        ++Stale;
    }
  };
  std::thread Reader2(Reader, 2), Reader3(Reader, 3);
  for (int N = 1; N <= SAVES && Clock::now() < Deadline; ++N) {
    if (Save(HostUrl(1), "numbered", Files[N]) != std::make_pair(0, 200)) ++SaveFailures;
    std::lock_guard Guard(Lock);
    Saved[N] = Clock::now();
  }
  Done = true;
  Reader2.join();
  Reader3.join();
  std::cout << "stale/torn probe: " << SAVES << " saves, " << Reads << " reads, " << Stale
            << " stale, " << Torn << " torn\n";
  EXPECT_EQ(SaveFailures, 0);
  EXPECT_EQ(Failed, 0);
  EXPECT_EQ(Stale, 0);
  EXPECT_EQ(Torn, 0);
  EXPECT_GT(Reads, 0);
}

// Node 3's brick killed (-9) while saves go on through host 1: a photo saved before stays
// whole everywhere, every host keeps serving, and once the brick is back the heal brings its
// copy level with the others.
TEST_F(Cluster, KilledBrickHealsAndNothingIsLost) {
  const std::string Steady = RandomBytes(300 * 1024, 7);
  ASSERT_EQ(Save(BALANCER, "steady", PhotoFile(Steady)), std::make_pair(0, 200));
  const pid_t Brick = PidFrom(NodeDir(3) + "/run/vols", "brick-photos.pid");
  ASSERT_GT(Brick, 0);

  std::atomic<bool> Done{false};
  std::atomic<int> Saves{0}, SaveFailures{0};
  std::thread Writer([&] {
    for (int N = 0; N < 200 && !Done; ++N) {
      const auto Result = Save(HostUrl(1), "busy", PhotoFile(RandomBytes(128 * 1024, 5000 + N)));
      (Result == std::make_pair(0, 200) ? Saves : SaveFailures)++;
    }
  });
  while (Saves < 5 && SaveFailures == 0) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(::kill(Brick, SIGKILL), 0);
  const int SavesAtKill = Saves;
  while (Saves < SavesAtKill + 10 && SaveFailures == 0) std::this_thread::sleep_for(10ms);
  Done = true;
  Writer.join();
  EXPECT_EQ(SaveFailures, 0);

  for (int Node = 1; Node <= 3; ++Node) {
    TCurlResult R = Get(HostUrl(Node), "steady");
    EXPECT_EQ(R.Status, 200) << Node;
    EXPECT_TRUE(R.Body == Steady) << "node " << Node;
    EXPECT_EQ(Get(HostUrl(Node), "busy").Status, 200) << Node;
  }
  // Saves after the kill went to two bricks only; they wait for the third.
  EXPECT_GT(PendingHeals().Pending, 0);

  // glusterd takes a brick whose process is not yet reaped for a running one.
  const auto Deadline = Clock::now() + 90s;
  while (fs::exists("/proc/" + std::to_string(Brick)) && Clock::now() < Deadline)
    std::this_thread::sleep_for(100ms);
  THealCount Count;
  while (((Count = PendingHeals()).Pending != 0 || Count.Bricks != 3) && Clock::now() < Deadline) {
    if (Count.Bricks != 3) {
      TProgramResult Start = Gluster({"volume", "start", "photos", "force"});
      EXPECT_EQ(Start.ExitCode, 0) << Start.Stdout << Start.Stderr;
    } else {
      // Asks the self-heal daemons to look now rather than at their next sweep.
      Gluster({"volume", "heal", "photos"});
    }
    std::this_thread::sleep_for(1s);
  }
  ASSERT_EQ(Count.Bricks, 3) << "not every brick answers";
  ASSERT_EQ(Count.Pending, 0) << "the heal did not finish in time";
  const auto Copy = BrickFiles(1);
  EXPECT_EQ(Copy.at("steady.jpg"), Steady);
  EXPECT_TRUE(BrickFiles(2) == Copy);
  EXPECT_TRUE(BrickFiles(3) == Copy) << "the restarted brick differs";
}

// A host killed (-9) while clients read through the balancer: no read fails, and `up` brings
// the host back.
TEST_F(Cluster, KilledHostCostsNoReadThroughTheBalancer) {
  const std::string Photo = RandomBytes(200 * 1024, 9);
  ASSERT_EQ(Save(BALANCER, "popular", PhotoFile(Photo)), std::make_pair(0, 200));
  const pid_t Host = PidFrom(NodeDir(2) + "/run", "host.pid");
  ASSERT_GT(Host, 0);

  constexpr int READERS = 4, READS = 60;
  std::atomic<int> Reads{0}, Failures{0};
  std::vector<std::thread> Readers;
  for (int I = 0; I < READERS; ++I) {
    Readers.emplace_back([&] {
      for (int N = 0; N < READS; ++N) {
        TCurlResult R = Get(BALANCER, "popular");
        ++Reads;
        if (R.ExitCode != 0 || R.Status != 200 || R.Body != Photo) ++Failures;
      }
    });
  }
  while (Reads < READERS * READS / 3) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(::kill(Host, SIGKILL), 0);
  for (auto& Reader : Readers) Reader.join();
  EXPECT_EQ(Failures, 0) << "of " << Reads << " reads";

  TProgramResult Up = ClusterScript("up");
  ASSERT_EQ(Up.ExitCode, 0) << Up.Stderr;
  TCurlResult R = Get(HostUrl(2), "popular");
  EXPECT_EQ(R.Status, 200);
  EXPECT_TRUE(R.Body == Photo);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (const std::string Missing = MissingRequirement(); !Missing.empty()) {
    std::cout << "cluster test skipped: " << Missing << "\n";
    return 77;
  }
  return RUN_ALL_TESTS();
}
