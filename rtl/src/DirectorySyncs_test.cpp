#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "rtl/Classes.h"
#include "rtl/TestFiles.h"

namespace rtl {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TTempDir;

// Polls `ACondition` for up to 30 s; whether it came true.
bool Eventually(const std::function<bool()>& ACondition) {
  const auto Deadline = std::chrono::steady_clock::now() + 30s;
  while (!ACondition()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A directory sync the test steers: syncs are numbered from 1 as they begin, and each returns
// only once the test opens it, with the error the test gives it.
class TGatedSync {
 public:
  int Sync(const std::string& ADirectory) {
    std::unique_lock Guard(FLock);
    FBegun.push_back(ADirectory);
    const std::size_t Number = FBegun.size();
    FChanged.notify_all();
    FChanged.wait(Guard, [&] { return FAllOpen || FOpened.count(Number) != 0; });
    return FOpened.count(Number) != 0 ? FOpened[Number] : 0;
  }

  // Waits until `ACount` syncs have begun; false when they did not within 30 s.
  bool Begun(std::size_t ACount) {
    std::unique_lock Guard(FLock);
    return FChanged.wait_for(Guard, 30s, [&] { return FBegun.size() >= ACount; });
  }
  std::size_t BegunCount() {
    std::lock_guard Guard(FLock);
    return FBegun.size();
  }
  std::string DirectoryOf(std::size_t ANumber) {
    std::lock_guard Guard(FLock);
    return FBegun.at(ANumber - 1);
  }
  // Lets sync `ANumber` return `AError`.
  void Open(std::size_t ANumber, int AError = 0) {
    std::lock_guard Guard(FLock);
    FOpened[ANumber] = AError;
    FChanged.notify_all();
  }
  // Lets every sync not opened yet, now and later, succeed.
  void OpenAll() {
    std::lock_guard Guard(FLock);
    FAllOpen = true;
    FChanged.notify_all();
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<std::string> FBegun;
  std::map<std::size_t, int> FOpened;
  bool FAllOpen = false;
};

// A thread that calls `Sync` once and notes how it returned. On the way out it opens every
// gate, so that a failed test does not leave it waiting.
class TCaller {
 public:
  TCaller(TDirectorySyncGroup& AGroup, TGatedSync& AGate, const std::string& ADirectory)
      : FGate(AGate), FThread([this, &AGroup, ADirectory] {
          try {
            AGroup.Sync(ADirectory);
          } catch (const EWriteError& E) {
            FError = E.Message();
          }
          FReturned = true;
        }) {}
  ~TCaller() {
    FGate.OpenAll();
    FThread.join();
  }
  TCaller(const TCaller&) = delete;
  TCaller& operator=(const TCaller&) = delete;

  bool Returned() const { return FReturned; }
  // Waits (at most 30 s) for the call to return; whether it did.
  bool WaitReturned() const {
    return Eventually([this] { return FReturned.load(); });
  }
  // The message of the error the call threw, once it returned; empty when it succeeded.
  const std::string& Error() const { return FError; }

 private:
  TGatedSync& FGate;
  std::atomic<bool> FReturned{false};
  std::string FError;
  std::thread FThread;
};

class DirectorySyncGroupTest : public ::testing::Test {
 protected:
  // Waits until `ASaves` saves in all have been handed to the group: their callers have
  // joined the round they will wait for.
  bool Joined(std::uint64_t ASaves) {
    return Eventually([&] { return FGroup.Counts().Saves >= ASaves; });
  }

  TGatedSync FGate;
  TDirectorySyncGroup FGroup{
      [this](const std::string& ADirectory) { return FGate.Sync(ADirectory); }};
};

TEST_F(DirectorySyncGroupTest, ALoneCallerSyncsTheDirectoryItself) {
  TCaller A(FGroup, FGate, "/store");
  ASSERT_TRUE(FGate.Begun(1));
  EXPECT_EQ(FGate.DirectoryOf(1), "/store");
  EXPECT_FALSE(A.Returned());
  FGate.Open(1);
  ASSERT_TRUE(A.WaitReturned());
  EXPECT_EQ(A.Error(), "");
  EXPECT_EQ(FGroup.Counts().Syncs, 1u);
  EXPECT_EQ(FGroup.Counts().Saves, 1u);
}

// The sync that is running when a caller arrives may have begun before its rename, so it
// does not count for it: the caller returns only after the next one.
TEST_F(DirectorySyncGroupTest, ACallerArrivingDuringASyncReturnsOnlyAfterTheNextOne) {
  TCaller A(FGroup, FGate, "/store");
  ASSERT_TRUE(FGate.Begun(1));
  TCaller B(FGroup, FGate, "/store");
  ASSERT_TRUE(Joined(2));
  FGate.Open(1);
  ASSERT_TRUE(A.WaitReturned());
  ASSERT_TRUE(FGate.Begun(2)) << "the second caller's sync never began";
  EXPECT_FALSE(B.Returned()) << "returned on a sync that began before its call";
  FGate.Open(2);
  ASSERT_TRUE(B.WaitReturned());
  EXPECT_EQ(A.Error(), "");
  EXPECT_EQ(B.Error(), "");
  EXPECT_EQ(FGate.BegunCount(), 2u);
}

TEST_F(DirectorySyncGroupTest, CallersWaitingTogetherShareOneSync) {
  TCaller Leader(FGroup, FGate, "/store");
  ASSERT_TRUE(FGate.Begun(1));
  std::vector<std::unique_ptr<TCaller>> Followers;
  for (int I = 0; I < 8; ++I)
    Followers.push_back(std::make_unique<TCaller>(FGroup, FGate, "/store"));
  ASSERT_TRUE(Joined(9));
  FGate.Open(1);
  ASSERT_TRUE(FGate.Begun(2));
  FGate.Open(2);
  for (const auto& Follower : Followers) {
    ASSERT_TRUE(Follower->WaitReturned());
    EXPECT_EQ(Follower->Error(), "");
  }
  EXPECT_EQ(FGate.BegunCount(), 2u);
  EXPECT_EQ(FGroup.Counts().Syncs, 2u);
  EXPECT_EQ(FGroup.Counts().Saves, 9u);
}

// Sync 2 fails: each caller it covered fails, naming the directory and the error, while the
// caller of sync 1 and the one who came during sync 2 (covered by sync 3) succeed.
TEST_F(DirectorySyncGroupTest, AFailedSyncFailsEveryCallerItCoveredAndNoOther) {
  TCaller Before(FGroup, FGate, "/store");
  ASSERT_TRUE(FGate.Begun(1));
  std::vector<std::unique_ptr<TCaller>> Covered;
  for (int I = 0; I < 4; ++I) Covered.push_back(std::make_unique<TCaller>(FGroup, FGate, "/store"));
  ASSERT_TRUE(Joined(5));
  FGate.Open(1);
  ASSERT_TRUE(FGate.Begun(2));
  TCaller After(FGroup, FGate, "/store");
  ASSERT_TRUE(Joined(6));
  FGate.Open(2, EIO);
  for (const auto& Caller : Covered) {
    ASSERT_TRUE(Caller->WaitReturned());
    EXPECT_EQ(Caller->Error(), "Cannot sync directory \"/store\": " + SysErrorMessage(EIO));
  }
  ASSERT_TRUE(FGate.Begun(3));
  EXPECT_FALSE(After.Returned());
  FGate.Open(3);
  ASSERT_TRUE(After.WaitReturned());
  ASSERT_TRUE(Before.WaitReturned());
  EXPECT_EQ(Before.Error(), "");
  EXPECT_EQ(After.Error(), "");
}

TEST_F(DirectorySyncGroupTest, DirectoriesAreSyncedApart) {
  TCaller A(FGroup, FGate, "/a");
  ASSERT_TRUE(FGate.Begun(1));
  TCaller B(FGroup, FGate, "/b");
  ASSERT_TRUE(FGate.Begun(2)) << "a sync of another directory held this one back";
  EXPECT_EQ(FGate.DirectoryOf(2), "/b");
  FGate.Open(2);
  ASSERT_TRUE(B.WaitReturned());
  EXPECT_FALSE(A.Returned());
  FGate.Open(1);
  ASSERT_TRUE(A.WaitReturned());
}

// Many threads on two directories, with syncs that take a while: every call returns after a
// sync of its directory that began after the call and ended before the return, on a logical
// clock that every event ticks.
TEST(DirectorySyncGroup, EveryCallReturnsAfterASyncThatBeganAfterIt) {
  struct TSpan {
    std::string Directory;
    std::uint64_t Begin, End;
  };
  std::atomic<std::uint64_t> Clock{0};
  std::mutex Lock;
  std::vector<TSpan> Syncs;
  TDirectorySyncGroup Group([&](const std::string& ADirectory) {
    const std::uint64_t Begin = ++Clock;
    std::this_thread::sleep_for(50us);
    const std::uint64_t End = ++Clock;
    std::lock_guard Guard(Lock);
    Syncs.push_back({ADirectory, Begin, End});
    return 0;
  });
  constexpr int THREADS = 16, CALLS = 100;
  std::vector<std::vector<TSpan>> Calls(THREADS);
  std::vector<std::thread> Threads;
  for (int T = 0; T < THREADS; ++T)
    Threads.emplace_back([&, T] {
      const std::string Directory = T % 2 ? "/odd" : "/even";
      for (int I = 0; I < CALLS; ++I) {
        const std::uint64_t Called = ++Clock;
        Group.Sync(Directory);
        Calls[T].push_back({Directory, Called, ++Clock});
      }
    });
  for (std::thread& T : Threads) T.join();
  int Uncovered = 0;
  for (const auto& Thread : Calls)
    for (const TSpan& Call : Thread) {
      const bool Covered = std::any_of(Syncs.begin(), Syncs.end(), [&](const TSpan& ASync) {
        return ASync.Directory == Call.Directory && ASync.Begin > Call.Begin &&
               ASync.End < Call.End;
      });
      if (!Covered) ++Uncovered;
    }
  EXPECT_EQ(Uncovered, 0);
  EXPECT_EQ(Group.Counts().Saves, std::uint64_t{THREADS * CALLS});
  EXPECT_EQ(Group.Counts().Syncs, Syncs.size());
}

TEST(DirectorySyncGroup, SyncsARealDirectoryAndNamesOneThatIsGone) {
  TTempDir Dir;
  TDirectorySyncGroup Group;
  Group.Sync(Dir.Path());
  const std::string Gone = Dir.File("gone");
  try {
    Group.Sync(Gone);
    FAIL() << "no error";
  } catch (const EWriteError& E) {
    EXPECT_EQ(E.Message(), "Cannot sync directory \"" + Gone + "\": " + SysErrorMessage(ENOENT));
  }
  EXPECT_EQ(Group.Counts().Syncs, 2u);
}

// The saves of a scope made with a group leave their directories to it: one sync a
// directory, however many files were replaced in it, also when the scope ends without `Sync`.
TEST(DirectorySyncs, SavesOfAScopeWithAGroupSyncThroughIt) {
  TTempDir Dir;
  const std::string One = Dir.File("one"), Two = Dir.File("two");
  std::filesystem::create_directory(One);
  std::filesystem::create_directory(Two);
  std::vector<std::string> Synced;
  TDirectorySyncGroup Group([&](const std::string& ADirectory) {
    Synced.push_back(ADirectory);
    return 0;
  });
  {
    TDirectorySyncs Syncs(&Group);
    TStringStream("raw").SaveToFile(One + "/raw_a.jpg");
    TStringStream("photo").SaveToFile(One + "/a.jpg");
    TStringStream("other").SaveToFile(Two + "/b.jpg");
    EXPECT_TRUE(Synced.empty());
    Syncs.Sync();
    EXPECT_EQ(Synced.size(), 2u);
    EXPECT_EQ(Group.Counts().Saves, 3u);
    TStringStream("again").SaveToFile(One + "/a.jpg");
  }
  EXPECT_EQ(Synced, (std::vector<std::string>{Two + "/", One + "/", One + "/"}));
  EXPECT_EQ(ReadFile(One + "/a.jpg"), "again");
  EXPECT_EQ(Group.Counts().Saves, 4u);
}

}  // namespace
}  // namespace rtl
