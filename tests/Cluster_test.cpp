// The cluster as scripts/cluster.sh brings it up: three hosts, each in its own mount namespace
// on its own mount of one replica-3 Gluster volume, behind HAProxy, all on 127.0.77.0/24
// (QUARNEL_CLUSTER_NET moves it).
// One cluster serves the whole suite, which runs in order: the hosts' user and the volume's
// admission, reads across hosts, a conditional GET across hosts, saves racing on one item, a
// stale/torn probe, a brick killed while saves go on, a host killed under reads, a pid file
// naming another process. Needs root, /dev/fuse, Gluster and HAProxy; without them it exits 77
// (skipped) and says why.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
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
#include <vector>

#include "rtl/Classes.h"
#include "support/HostProcess.h"
#include "support/RawHttp.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using QuarnelHost::testing::Curl;
using QuarnelHost::testing::RunProgram;
using QuarnelHost::testing::TAnswerBody;
using QuarnelHost::testing::TAnswerReader;
using QuarnelHost::testing::TChildProcess;
using QuarnelHost::testing::TCurlResult;
using QuarnelHost::testing::TProgramResult;
using QuarnelHost::testing::TRawConnection;
using rtl::testing::RandomBytes;
using rtl::testing::ReadFile;
using rtl::testing::TTempDir;
using rtl::testing::WriteFile;

// The first three octets of the cluster's addresses; QUARNEL_CLUSTER_NET moves them, so that
// test runs of two checkouts on one machine keep apart.
const std::string NET = [] {
  const char* Net = std::getenv("QUARNEL_CLUSTER_NET");
  return Net != nullptr && *Net != '\0' ? std::string(Net) : std::string("127.0.77");
}();
const std::string BALANCER = "http://" + NET + ".10:8080";
const std::string DIR = QUARNEL_CLUSTER_DIR;
const std::string USER_NAME = "quarnel-cluster";

std::string NodeAddress(int ANode) { return NET + ".1" + std::to_string(ANode); }
std::string HostUrl(int ANode) { return "http://" + NodeAddress(ANode) + ":8080"; }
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
  return RunProgram(
      {"/usr/bin/env", "QUARNEL_CLUSTER_DIR=" + DIR, "QUARNEL_CLUSTER_NET=" + NET,
       "QUARNEL_CLUSTER_USER=" + USER_NAME, "QUARNEL_HOST=" QUARNEL_HOST_PATH,
       "QUARNEL_MODULE=" QUARNEL_CLUSTER_MODULE, "QUARNEL_STORE=" QUARNEL_CLUSTER_STORE,
       "QUARNEL_HOST_ARGS=--threads 2", "bash", QUARNEL_CLUSTER_SCRIPT, ACommand},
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

// The fields of /proc/APid/status by name, each value without its leading blanks.
std::map<std::string, std::string> ProcessStatus(pid_t APid) {
  std::map<std::string, std::string> Fields;
  std::istringstream Lines(ReadFile("/proc/" + std::to_string(APid) + "/status"));
  for (std::string Line; std::getline(Lines, Line);) {
    const std::size_t Colon = Line.find(':');
    if (Colon == std::string::npos) continue;
    const std::size_t Value = Line.find_first_not_of(" \t", Colon + 1);
    Fields[Line.substr(0, Colon)] = Value == std::string::npos ? "" : Line.substr(Value);
  }
  return Fields;
}

// Whether process `APid` has ended (a zombie not yet reaped counts as ended).
bool Ended(pid_t APid) {
  std::ifstream Status("/proc/" + std::to_string(APid) + "/status");
  if (!Status) return true;
  std::ostringstream Content;
  Content << Status.rdbuf();
  return Content.str().find("\nState:\tZ") != std::string::npos;
}

// Kills the process `APid` and waits (at most 30 s) until it has ended.
void KillAndWait(pid_t APid) {
  ASSERT_EQ(::kill(APid, SIGKILL), 0);
  const auto Deadline = Clock::now() + 30s;
  while (!Ended(APid) && Clock::now() < Deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(Ended(APid)) << APid;
}

// A Gluster client of its own that connects to node 1's brick from the address `AFrom`,
// mounted on a scratch directory while the object lives. It uses no credentials, as a
// machine outside the pool would not have them.
class TForeignMount {
 public:
  TForeignMount(const std::string& AScratch, const std::string& AFrom)
      : FMount(Prepare(AScratch, AFrom)),
        FClient({"glusterfs", "--no-daemon", "--volfile=" + AScratch + "/client-" + AFrom + ".vol",
                 "--log-file=" + AScratch + "/client-" + AFrom + ".log", FMount}) {}
  ~TForeignMount() { RunProgram({"umount", "-l", FMount}); }
  TForeignMount(const TForeignMount&) = delete;
  TForeignMount& operator=(const TForeignMount&) = delete;

  // Whether the file `AName` of the volume can be seen through this client, waiting (at most
  // 20 s) until it is or the client has given up.
  bool Sees(const std::string& AName) {
    const auto Deadline = Clock::now() + 20s;
    while (Clock::now() < Deadline) {
      if (RunProgram({"stat", "-c", "%s", FMount + "/" + AName}, 20s).ExitCode == 0) return true;
      if (!FClient.Running()) return false;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

 private:
  // Writes the client's volume file; the mount point.
  static std::string Prepare(const std::string& AScratch, const std::string& AFrom) {
    WriteFile(AScratch + "/client-" + AFrom + ".vol",
              "volume probe\n"
              "    type protocol/client\n"
              "    option transport-type tcp\n"
              "    option transport.address-family inet\n"
              "    option transport.socket.source-addr " +
                  AFrom +
                  "\n"
                  "    option remote-host " +
                  NodeAddress(1) +
                  "\n"
                  "    option remote-subvolume " +
                  BrickDir(1) +
                  "\n"
                  "end-volume\n");
    const std::string Mount = AScratch + "/mnt-" + AFrom;
    fs::create_directories(Mount);
    return Mount;
  }
  std::string FMount;
  TChildProcess FClient;
};

// GETs of one photo over one kept-alive connection to a host, so that reads follow one another
// closely and each starts when its request is sent.
class TPhotoReader {
 public:
  TPhotoReader(const std::string& AAddress, const std::string& AItem)
      : FAddress(AAddress),
        FRequest("GET /images/" + AItem + "/photo HTTP/1.1\r\nHost: " + AAddress + "\r\n\r\n") {}

  // The status and body of one GET; status 0 when the connection failed or the answer was
  // not one whole HTTP answer with a length.
  std::pair<int, std::string> Read() {
    if (!FConnection || FConnection->Closed())
      FConnection = std::make_unique<TRawConnection>(FAddress, 8080);
    if (!FConnection->Send(FRequest)) return Fail();
    const std::string Text = FConnection->ReadUntil("\r\n\r\n", 20s);
    const std::size_t HeadEnd = Text.find("\r\n\r\n");
    if (HeadEnd == std::string::npos) return Fail();
    const auto Head = TAnswerReader(Text.substr(0, HeadEnd + 4)).Next(TAnswerBody::None);
    const auto Length = Head ? Head->Field("Content-Length") : std::nullopt;
    if (!Length) return Fail();
    const std::size_t Size = std::stoul(*Length);
    std::string Body = Text.substr(HeadEnd + 4);
    if (Body.size() < Size) Body += FConnection->ReadSomeFor(Size - Body.size(), 20s);
    if (Body.size() != Size) return Fail();
    return {Head->Status, Body};
  }

 private:
  std::pair<int, std::string> Fail() {
    FConnection.reset();
    return {0, {}};
  }
  std::string FAddress;
  std::string FRequest;
  std::unique_ptr<TRawConnection> FConnection;
};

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

// Every host runs as the cluster's own user, with no group, capability or way to gain one, and
// what it saves belongs to that user on every brick.
TEST_F(Cluster, HostsRunAsAnUnprivilegedUser) {
  const passwd* User = ::getpwnam(USER_NAME.c_str());
  ASSERT_NE(User, nullptr) << USER_NAME;
  ASSERT_NE(User->pw_uid, 0u);
  const std::string Uid = std::to_string(User->pw_uid), Gid = std::to_string(User->pw_gid);
  for (int Node = 1; Node <= 3; ++Node) {
    const pid_t Host = std::stoi(ReadFile(NodeDir(Node) + "/run/host.pid"));
    auto Status = ProcessStatus(Host);
    EXPECT_EQ(Status["Uid"], Uid + "\t" + Uid + "\t" + Uid + "\t" + Uid) << Node;
    EXPECT_EQ(Status["Gid"], Gid + "\t" + Gid + "\t" + Gid + "\t" + Gid) << Node;
    EXPECT_EQ(Status["Groups"], "") << Node;
    for (const char* Set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
      EXPECT_EQ(Status[Set], "0000000000000000") << Node << " " << Set;
    EXPECT_EQ(Status["NoNewPrivs"], "1") << Node;
  }
  ASSERT_EQ(Save(HostUrl(2), "owned", PhotoFile(RandomBytes(10 * 1024, 4))),
            std::make_pair(0, 200));
  for (int Node = 1; Node <= 3; ++Node) {
    for (const std::string Name : {"owned.jpg", "raw_owned.jpg"}) {
      struct stat Facts {};
      ASSERT_EQ(::stat((BrickDir(Node) + "/" + Name).c_str(), &Facts), 0) << Node << " " << Name;
      EXPECT_EQ(Facts.st_uid, User->pw_uid) << Node << " " << Name;
      EXPECT_EQ(Facts.st_gid, User->pw_gid) << Node << " " << Name;
    }
  }
}

// A client without the pool's credentials is let in from a node's address only.
TEST_F(Cluster, OnlyTheNodesMayConnectToABrick) {
  ASSERT_EQ(Save(HostUrl(1), "admitted", PhotoFile(RandomBytes(1024, 6))), std::make_pair(0, 200));
  const struct {
    std::string From;
    bool Admitted;
  } CASES[] = {{NodeAddress(2), true}, {NET + ".20", false}, {"127.0.0.1", false}};
  for (const auto& Case : CASES) {
    TForeignMount Mount(Scratch().Path(), Case.From);
    EXPECT_EQ(Mount.Sees("admitted.jpg"), Case.Admitted) << "from " << Case.From;
  }
}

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
    // Host 3, which saved neither, may hand out the photo it read a round before for as long.
    std::this_thread::sleep_for(rtl::TKeptDirectory::NETWORK_KEPT_FOR);
    const std::string Seen = Get(HostUrl(3), "raced").Body;
    EXPECT_TRUE(Seen == A || Seen == B) << "round " << Round << ": " << Seen.size() << " bytes";
    EXPECT_TRUE(Get(HostUrl(1), "raced").Body == Seen) << Round;
  }
  // Temporary files are written in the store's side folders (".saves/N") on the volume.
  for (int Node = 1; Node <= 3; ++Node) {
    for (auto It = fs::recursive_directory_iterator(BrickDir(Node));
         It != fs::recursive_directory_iterator(); ++It) {
      const std::string Name = It->path().filename().string();
      if (Name == ".glusterfs") It.disable_recursion_pending();
      EXPECT_EQ(Name.find(".tmp"), std::string::npos) << "node " << Node << ": " << It->path();
    }
  }
}

// Numbered photos saved one after another, in turn through hosts 1, 2 and 3, while a reader on
// every host reads as fast as it can. A host may hand out the photo it opened up to BOUND ago,
// so a read shows the latest photo or one that another host replaced at most BOUND before the
// read began (not stale), a read on the host that saved shows that save or a later one (its own
// save is never stale), and every read shows one whole photo (not torn). How late the reads
// within the bound were tells that they came from photos kept open.
TEST_F(Cluster, ReadersOnEveryHostSeeNoStaleOrTornPhoto) {
  constexpr int SAVES = 150;
  constexpr auto LIMIT = 90s;
  constexpr Clock::duration BOUND = rtl::TKeptDirectory::NETWORK_KEPT_FOR;
  // A read that starts this soon after a save answered is one that a late cache would get wrong.
  constexpr auto CLOSE = 20ms;
  auto Content = [](int ANumber) {
    return "photo " + std::to_string(ANumber) + "\n" + RandomBytes(64 * 1024, 1000 + ANumber);
  };
  auto SavedThrough = [](int ANumber) { return 1 + ANumber % 3; };
  std::vector<std::string> Files;
  for (int N = 0; N <= SAVES; ++N) Files.push_back(PhotoFile(Content(N)));
  ASSERT_EQ(Save(HostUrl(SavedThrough(0)), "numbered", Files[0]), std::make_pair(0, 200));

  std::mutex Lock;
  std::vector<Clock::time_point> Saved(SAVES + 1);
  Saved[0] = Clock::now();
  int Answered = 0;
  std::map<int, int> AnsweredThrough{{SavedThrough(0), 0}};  // host: its latest save answered
  std::atomic<bool> Done{false};
  std::atomic<int> Reads{0}, CloseReads{0}, Late{0}, Stale{0}, StaleOwn{0}, Torn{0}, Failed{0},
      SaveFailures{0};
  Clock::duration LatestLate = Clock::duration::zero(), LatestStale = Clock::duration::zero();
  const auto Deadline = Clock::now() + LIMIT;
  auto Reader = [&](int ANode) {
    TPhotoReader Photos(NodeAddress(ANode), "numbered");
    while (!Done && Clock::now() < Deadline) {
      int Latest, Own;
      Clock::time_point LatestAt;
      {
        std::lock_guard Guard(Lock);
        Latest = Answered;
        LatestAt = Saved[Answered];
        const auto Found = AnsweredThrough.find(ANode);
        Own = Found == AnsweredThrough.end() ? -1 : Found->second;
      }
      const auto Start = Clock::now();
      if (Start - LatestAt < CLOSE) ++CloseReads;
      const auto [Status, Body] = Photos.Read();
      ++Reads;
      if (Status != 200) {
        ++Failed;
        continue;
      }
      const int Number = std::atoi(Body.c_str() + 6);
      if (Body.rfind("photo ", 0) != 0 || Number < 0 || Number > SAVES || Body != Content(Number)) {
        ++Torn;
        continue;
      }
      if (Number < Own) ++StaleOwn;
      if (Number >= Latest) continue;
      std::lock_guard Guard(Lock);
      // How long before the read began the save that replaced what it shows was answered.
      const Clock::duration Replaced = Start - Saved[Number + 1];
      if (Replaced > BOUND) {
        ++Stale;
        LatestStale = std::max(LatestStale, Replaced);
      } else {
        ++Late;
        LatestLate = std::max(LatestLate, Replaced);
      }
    }
  };
  std::vector<std::thread> Readers;
  // One reader a host: a second one would keep the photo open there, and so hide an open that a
  // client cache answered by itself.
  for (int Node = 1; Node <= 3; ++Node) Readers.emplace_back(Reader, Node);
  for (int N = 1; N <= SAVES && Clock::now() < Deadline; ++N) {
    if (Save(HostUrl(SavedThrough(N)), "numbered", Files[N]) != std::make_pair(0, 200))
      ++SaveFailures;
    std::lock_guard Guard(Lock);
    Saved[N] = Clock::now();
    Answered = N;
    AnsweredThrough[SavedThrough(N)] = N;
  }
  Done = true;
  for (auto& Thread : Readers) Thread.join();
  auto Milliseconds = [](Clock::duration ADuration) {
    return std::chrono::duration<double, std::milli>(ADuration).count();
  };
  std::cout << "stale/torn probe: " << SAVES << " saves, " << Reads << " reads (" << CloseReads
            << " begun within " << CLOSE.count() << " ms of a save's answer), " << Late
            << " within the bound of " << Milliseconds(BOUND) << " ms (the latest "
            << Milliseconds(LatestLate) << " ms after the answer), " << Stale
            << " stale beyond it (the latest " << Milliseconds(LatestStale) << " ms), " << StaleOwn
            << " older than the reading host's own save, " << Torn << " torn\n";
  EXPECT_EQ(SaveFailures, 0);
  EXPECT_EQ(Failed, 0);
  EXPECT_EQ(Stale, 0);
  EXPECT_EQ(StaleOwn, 0);
  EXPECT_EQ(Torn, 0);
  EXPECT_GT(CloseReads, 0) << "no read came close enough to a save to tell";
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

// A pid file that names another process, whose command line holds the cluster's directory and
// the whole of the host's own, as a reused pid can: `status` does not count it as the host, and
// `up` starts the host again rather than taking it for running, and leaves that process alone.
TEST_F(Cluster, APidFileNamingAnotherProcessIsNotTakenForTheHost) {
  const std::string PidFile = NodeDir(2) + "/run/host.pid";
  ASSERT_EQ(Save(HostUrl(1), "stranger", PhotoFile(RandomBytes(1024, 8))), std::make_pair(0, 200));
  KillAndWait(std::stoi(ReadFile(PidFile)));
  // It ends its sleep with itself on SIGTERM, so that nothing of it outlives the test.
  TChildProcess Stranger({"sh", "-c", "trap 'kill $! 2>/dev/null; exit 0' TERM; sleep 120 & wait",
                          "sh", QUARNEL_HOST_PATH, "--listen", NodeAddress(2) + ":8080", "--module",
                          QUARNEL_CLUSTER_MODULE, "--threads", "2", DIR});
  WriteFile(PidFile, std::to_string(Stranger.Pid()) + "\n");

  TProgramResult Status = ClusterScript("status");
  EXPECT_EQ(Status.ExitCode, 1);
  EXPECT_TRUE(std::regex_search(Status.Stdout, std::regex("node2 quarnel-host +not running")))
      << Status.Stdout;

  TProgramResult Up = ClusterScript("up");
  ASSERT_EQ(Up.ExitCode, 0) << Up.Stderr;
  EXPECT_NE(std::stoi(ReadFile(PidFile)), Stranger.Pid());
  EXPECT_EQ(Get(HostUrl(2), "stranger").Status, 200);
  EXPECT_TRUE(Stranger.Running());
  EXPECT_EQ(ClusterScript("status").ExitCode, 0);
  Stranger.Signal(SIGTERM);
  EXPECT_EQ(Stranger.Wait(), 0);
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
