// Uploads against a host that is killed (SIGKILL) right after a burst of them has been answered
// 200, while others are still arriving: every acknowledged upload is there whole, and an upload
// caught by the kill left its item as it was or saved it whole. The built host with the test
// module (store QUARNEL_TEST_STORE), curl as the client.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "support/HostProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace QuarnelHost::testing;
using namespace rtl::testing;

const std::string BOUNDARY = "----QuarnelKillBoundary7MA4YWxk";
constexpr int CLIENTS = 16;
constexpr int ITEMS_PER_CLIENT = 4;
constexpr int MAX_VERSIONS = 25;

std::string Item(int AClient, int AIndex) {
  return "kill-" + std::to_string(AClient) + "-" + std::to_string(AIndex);
}

// The photo of version `AVersion` of an item: random bytes of a size between 64 KiB and
// about 260 KiB, different for every item and version.
std::string Photo(int AClient, int AIndex, int AVersion) {
  const unsigned Seed =
      static_cast<unsigned>((AClient * ITEMS_PER_CLIENT + AIndex) * 1000 + AVersion);
  return RandomBytes(65536 + 4099 * (Seed % 48), Seed);
}

std::string Body(const std::string& APhoto) {
  return "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nkill\r\n--" +
         BOUNDARY +
         "\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"p.jpg\"\r\n"
         "Content-Type: image/jpeg\r\n\r\n" +
         APhoto + "\r\n--" + BOUNDARY + "--\r\n";
}

std::string Stored(const std::string& AName) {
  return std::string(QUARNEL_TEST_STORE) + "/" + AName;
}

// One client: its items, each with the last version answered 200 (-1: none yet).
struct TClient {
  TTempDir Dir;
  int Acked[ITEMS_PER_CLIENT] = {-1, -1, -1, -1};

  // Posts version `AVersion` of item `AIndex`; whether it was answered 200.
  bool Post(const std::string& AUrl, int AClient, int AIndex, int AVersion) {
    WriteFile(Dir.File("body"), Body(Photo(AClient, AIndex, AVersion)));
    TCurlResult R = Curl({"--data-binary", "@" + Dir.File("body"), "-H",
                          "Content-Type: multipart/form-data; boundary=" + BOUNDARY,
                          AUrl + "/images/" + Item(AClient, AIndex) + "/photo"});
    if (R.Status != 200) return false;
    Acked[AIndex] = AVersion;
    return true;
  }
};

// The value of the metric `AName` (without labels) in an exposition, or -1.
double Sample(const std::string& AText, const std::string& AName) {
  std::smatch Match;
  if (!std::regex_search(AText, Match, std::regex("\n" + AName + " (\\S+)\n"))) return -1;
  return std::stod(Match[1]);
}

TEST(Durability, EveryUploadAnsweredBeforeTheHostIsKilledIsWhole) {
  fs::remove_all(QUARNEL_TEST_STORE);
  fs::create_directories(QUARNEL_TEST_STORE);
  THostProcess Host({"--module", QUARNEL_TEST_MODULE_PATH, "--metrics-listen", "127.0.0.1:0"});
  std::smatch Match;
  const std::string Log = Host.Log();
  ASSERT_TRUE(std::regex_search(Log, Match, std::regex("metrics on (http://\\S+)"))) << Log;
  const std::string Metrics = Match[1];
  std::vector<TClient> Clients(CLIENTS);

  // The burst: every client's items at once, each answered 200 only once it is durable.
  {
    std::vector<std::thread> Threads;
    for (int C = 0; C < CLIENTS; ++C)
      Threads.emplace_back([&, C] {
        for (int I = 0; I < ITEMS_PER_CLIENT; ++I) Clients[C].Post(Host.Url(), C, I, 0);
      });
    for (std::thread& T : Threads) T.join();
  }
  for (int C = 0; C < CLIENTS; ++C)
    for (int I = 0; I < ITEMS_PER_CLIENT; ++I) ASSERT_EQ(Clients[C].Acked[I], 0) << Item(C, I);
  const std::string Counts = Curl({Metrics}).Body;
  const double Syncs = Sample(Counts, "quarnel_directory_syncs_total");
  EXPECT_EQ(Sample(Counts, "quarnel_durable_saves_total"), 2 * CLIENTS * ITEMS_PER_CLIENT);
  EXPECT_GE(Syncs, 1);
  EXPECT_LE(Syncs, CLIENTS * ITEMS_PER_CLIENT) << "an upload waits for one sync at most";
  std::cout << "burst: " << CLIENTS * ITEMS_PER_CLIENT << " uploads, " << Syncs
            << " directory syncs\n";

  // New versions from every client; the host is killed right after the first 32 answers, with
  // the other clients' uploads on their way.
  std::atomic<int> Answered{0};
  std::atomic<bool> Killed{false};
  {
    std::vector<std::thread> Threads;
    for (int C = 0; C < CLIENTS; ++C)
      Threads.emplace_back([&, C] {
        for (int V = 1; V < MAX_VERSIONS && !Killed; ++V)
          for (int I = 0; I < ITEMS_PER_CLIENT && !Killed; ++I)
            if (Clients[C].Post(Host.Url(), C, I, V)) ++Answered;
      });
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (Answered < 32 && std::chrono::steady_clock::now() < Deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Host.Signal(SIGKILL);
    Killed = true;
    for (std::thread& T : Threads) T.join();
  }
  EXPECT_GE(Answered, 32);
  EXPECT_EQ(Host.Stop(), 128 + SIGKILL);

  // Each item holds its last acknowledged version or the one that was on its way, whole; the
  // photo is newer only when the raw copy, saved first, is too.
  std::set<std::string> Finals;
  int Newer = 0;
  for (int C = 0; C < CLIENTS; ++C)
    for (int I = 0; I < ITEMS_PER_CLIENT; ++I) {
      const int Acked = Clients[C].Acked[I];
      const std::string Name = Item(C, I);
      Finals.insert(Name + ".jpg");
      Finals.insert("raw_" + Name + ".jpg");
      const std::string StoredPhoto = ReadFile(Stored(Name + ".jpg"));
      const std::string StoredRaw = ReadFile(Stored("raw_" + Name + ".jpg"));
      const bool PhotoAcked = StoredPhoto == Photo(C, I, Acked);
      const bool PhotoNext = StoredPhoto == Photo(C, I, Acked + 1);
      const bool RawAcked = StoredRaw == Body(Photo(C, I, Acked));
      const bool RawNext = StoredRaw == Body(Photo(C, I, Acked + 1));
      EXPECT_TRUE(PhotoAcked || PhotoNext)
          << Name << ": the photo (" << StoredPhoto.size() << " bytes) is not version " << Acked
          << " or the one after";
      EXPECT_TRUE(RawAcked || RawNext)
          << Name << ": the raw copy is not version " << Acked << " or the one after";
      EXPECT_TRUE(!PhotoNext || RawNext) << Name << ": the photo was saved before the raw copy";
      Newer += RawNext;
    }
  // Beside them at most a save's temporary file, caught between its naming and its rename.
  const std::regex TEMPORARY(R"(\..+\.[A-Za-z0-9]{8}\.tmp)");
  int Temporary = 0;
  for (const std::string& Name : Names(QUARNEL_TEST_STORE)) {
    const bool Final = Finals.count(Name) != 0;
    EXPECT_TRUE(Final || std::regex_match(Name, TEMPORARY)) << Name;
    Temporary += !Final;
  }
  std::cout << "killed after " << Answered << " answers: " << Newer
            << " items hold the upload the kill caught, " << Temporary << " temporary files\n";
}

}  // namespace
