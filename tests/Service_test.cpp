// What an operator relies on when the host runs as a service, over a real socket with the
// fixture module: the service manager's readiness and stop notifications, /health, the access
// log (its formats, its file reopened on SIGHUP as logrotate needs, and a log reader that stalls),
// and the Prometheus metrics on their own listener.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "support/HostProcess.h"
#include "support/RawHttp.h"

namespace {

namespace fs = std::filesystem;
using namespace QuarnelHost::testing;
using namespace rtl::testing;

const std::string ECHO_MODULE = FixtureModule("echo");

// A datagram socket standing in for the service manager's notification socket, named in
// NOTIFY_SOCKET for the hosts started while it lives.
class TNotifySocket {
 public:
  explicit TNotifySocket(const std::string& APath) : FPath(APath) {
    FSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un Address{};
    Address.sun_family = AF_UNIX;
    FPath.copy(Address.sun_path, sizeof(Address.sun_path) - 1);
    if (FSocket < 0 || bind(FSocket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0)
      throw std::runtime_error("cannot bind " + FPath);
    setenv("NOTIFY_SOCKET", FPath.c_str(), 1);
  }
  ~TNotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    close(FSocket);
  }
  // The next message, or "" when none comes within 10 s.
  std::string Next() {
    pollfd Poll{FSocket, POLLIN, 0};
    if (poll(&Poll, 1, 10000) != 1) return "";
    char Buffer[512];
    ssize_t Got = recv(FSocket, Buffer, sizeof(Buffer), 0);
    return Got > 0 ? std::string(Buffer, static_cast<std::size_t>(Got)) : "";
  }

 private:
  std::string FPath;
  int FSocket = -1;
};

// Waits (at most 10 s) until `ACondition` holds; whether it did.
bool Eventually(const std::function<bool()>& ACondition) {
  for (int Try = 0; Try < 200; ++Try) {
    if (ACondition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ACondition();
}

std::string ReadIfThere(const std::string& APath) {
  return fs::exists(APath) ? ReadFile(APath) : std::string();
}

TEST(Service, TellsTheServiceManagerWhenReadyAndWhenStopping) {
  TTempDir Dir;
  TNotifySocket Manager(Dir.File("notify"));
  THostProcess Host({"--module", ECHO_MODULE});
  EXPECT_EQ(Manager.Next(), "READY=1");  // sent after the "listening on" line
  EXPECT_EQ(Curl({Host.Url() + "/fixture/nothing"}).Status, 200);
  EXPECT_EQ(Host.Stop(), 0);
  EXPECT_EQ(Manager.Next(), "STOPPING=1");
}

TEST(Service, HealthAnswers503OnceAStopBeginsWhileTheListenerStillServes) {
  THostProcess Host({"--module", ECHO_MODULE, "--stop-delay", "60"});
  TCurlResult Ok = Curl({Host.Url() + "/health?probe=1"});
  EXPECT_EQ(Ok.Status, 200);
  EXPECT_EQ(Ok.Body, R"({"status":"ok"})");
  EXPECT_EQ(Ok.Header("Content-Type"), "application/json");
  TCurlResult Post = Curl({"-X", "POST", Host.Url() + "/health"});
  EXPECT_EQ(Post.Status, 405);
  EXPECT_EQ(Post.Header("Allow"), "GET, HEAD, OPTIONS");

  Host.Signal(SIGTERM);
  TCurlResult Stopping;
  for (int Try = 0; Try < 200; ++Try) {  // the signal arrives within moments
    Stopping = Curl({Host.Url() + "/health"});
    if (Stopping.Status != 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Stopping.Status, 503);
  EXPECT_EQ(Stopping.Body, R"({"status":"stopping"})");
  EXPECT_EQ(Curl({Host.Url() + "/fixture/nothing"}).Status, 200) << "new connections still served";
  EXPECT_TRUE(Host.Running());
  Host.Signal(SIGTERM);  // the second signal cuts the delay short
  EXPECT_EQ(Host.Stop(), 0);
  EXPECT_NE(Host.Log().find("stopping in 60 s"), std::string::npos) << Host.Log();
}

TEST(Service, AccessLogFileIsReopenedOnSighupAfterItWasMovedAway) {
  TTempDir Dir;
  const std::string Log = Dir.File("access.log"), Moved = Dir.File("access.log.1");
  THostProcess Host({"--module", ECHO_MODULE, "--access-log", Log});
  auto Request = [&](const std::string& AName) {
    EXPECT_EQ(
        Curl({"-A", "probe/1", "-e", "http://a.example/", Host.Url() + "/fixture/nothing?" + AName})
            .Status,
        200);
  };
  Request("first");
  ASSERT_TRUE(Eventually([&] { return ReadIfThere(Log).find("first") != std::string::npos; }));
  fs::rename(Log, Moved);  // what logrotate does
  Request("second");       // still into the moved file, until the signal
  ASSERT_TRUE(Eventually([&] { return ReadIfThere(Moved).find("second") != std::string::npos; }));
  Host.Signal(SIGHUP);
  ASSERT_TRUE(Eventually([&] { return fs::exists(Log); })) << Host.Log();
  Request("third");
  ASSERT_TRUE(Eventually([&] { return ReadIfThere(Log).find("third") != std::string::npos; }));
  EXPECT_EQ(Host.Stop(), 0);

  const std::string Old = ReadFile(Moved), New = ReadFile(Log);
  EXPECT_EQ(New.find("first"), std::string::npos);
  EXPECT_EQ(Old.find("third"), std::string::npos);
  const std::regex COMBINED(
      R"(127\.0\.0\.1 - - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d \+0000\] )"
      R"("GET /fixture/nothing\?first HTTP/1\.1" 200 - "http://a\.example/" "probe/1"\n)");
  EXPECT_TRUE(std::regex_search(Old, COMBINED)) << Old;
  EXPECT_EQ(Host.Log().find("nothing?"), std::string::npos) << "access lines went to stderr too";
}

// logrotate's SIGHUP may meet a restart: while the host loads its modules, before it has set up
// its own handling, and while it finalizes them, after it has given that up.
TEST(Service, SighupWhileStartingOrFinalizingDoesNotEndTheHost) {
  TTempDir Dir;
  const std::string Gate = Dir.File("gate");
  setenv("QUARNEL_FIXTURE_GATE", Gate.c_str(), 1);
  TChildProcess Host({QUARNEL_HOST_PATH, "--module", FixtureModule("gated"), "--listen",
                      "127.0.0.1:0", "--access-log", Dir.File("access.log")});
  unsetenv("QUARNEL_FIXTURE_GATE");
  ASSERT_TRUE(Eventually([&] { return fs::exists(Gate + ".load.held"); })) << Host.Stderr();
  Host.Signal(SIGHUP);
  WriteFile(Gate + ".load", "");
  std::string Url;
  ASSERT_TRUE(Eventually([&] {
    const std::string Out = Host.Stdout();
    std::smatch Match;
    if (!std::regex_search(Out, Match, std::regex("listening on (\\S+)"))) return false;
    Url = Match[1];
    return true;
  })) << Host.Stderr();
  EXPECT_EQ(Curl({Url + "/fixture/nothing"}).Status, 200);
  Host.Signal(SIGHUP);  // the host's own handling: the log reopens
  EXPECT_TRUE(Eventually([&] {
    return Host.Stderr().find("reopened the access log") != std::string::npos;
  })) << Host.Stderr();

  Host.Signal(SIGTERM);
  ASSERT_TRUE(Eventually([&] { return fs::exists(Gate + ".finalize.held"); })) << Host.Stderr();
  Host.Signal(SIGHUP);
  WriteFile(Gate + ".finalize", "");
  EXPECT_EQ(Host.Wait(), 0) << Host.Stderr();
  EXPECT_NE(Host.Stderr().find("fixture module finalized"), std::string::npos) << Host.Stderr();
}

TEST(Service, JsonAccessLogHoldsOneObjectPerRequest) {
  THostProcess Host({"--module", ECHO_MODULE, "--access-log-format", "json"});
  ASSERT_EQ(Curl({"--data-binary", "abc", Host.Url() + "/fixture/echo"}).Status, 200);
  std::string Line;
  ASSERT_TRUE(Eventually([&] {
    std::string Log = Host.Log();
    std::size_t At = Log.find("{\"time\"");
    if (At == std::string::npos || Log.find('\n', At) == std::string::npos) return false;
    Line = Log.substr(At, Log.find('\n', At) - At);
    return true;
  })) << Host.Log();
  nlohmann::json J = nlohmann::json::parse(Line);
  EXPECT_EQ(J["remote"], "127.0.0.1");
  EXPECT_EQ(J["method"], "POST");
  EXPECT_EQ(J["target"], "/fixture/echo");
  EXPECT_EQ(J["status"], 200);
  EXPECT_EQ(J["bytes"], 3);
  EXPECT_TRUE(J["duration_ms"].is_number());
  EXPECT_TRUE(J["user_agent"].get<std::string>().starts_with("curl/"));
}

// The samples of a Prometheus text exposition, by series ("name{labels}"); fails the test on
// a line that is not a comment, a TYPE of a known kind or a sample.
std::map<std::string, double> ParseExposition(const std::string& AText) {
  static const std::regex SAMPLE(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*(\{([a-zA-Z_][a-zA-Z0-9_]*="[^"\\]*",?)*\})?) (\S+))");
  static const std::regex TYPE(R"(# TYPE [a-zA-Z_:][a-zA-Z0-9_:]* (counter|gauge|histogram))");
  std::map<std::string, double> Samples;
  std::size_t Start = 0;
  while (Start < AText.size()) {
    std::size_t End = AText.find('\n', Start);
    EXPECT_NE(End, std::string::npos) << "the last line has no line end";
    if (End == std::string::npos) break;
    const std::string Line = AText.substr(Start, End - Start);
    Start = End + 1;
    std::smatch Match;
    if (Line.starts_with("# HELP ")) continue;
    if (Line.starts_with("# TYPE ")) {
      EXPECT_TRUE(std::regex_match(Line, TYPE)) << Line;
      continue;
    }
    if (!std::regex_match(Line, Match, SAMPLE)) {
      ADD_FAILURE() << "not a sample: " << Line;
      continue;
    }
    Samples[Match[1]] = std::stod(Match[4]);
  }
  return Samples;
}

TEST(Service, MetricsCountExactlyTheRequestsMade) {
  THostProcess Host(
      {"--module", ECHO_MODULE, "--metrics-listen", "127.0.0.1:0", "--max-body", "100"});
  std::smatch Match;
  const std::string Log = Host.Log();
  ASSERT_TRUE(std::regex_search(Log, Match, std::regex("metrics on (http://\\S+)"))) << Log;
  const std::string Metrics = Match[1];
  auto Scrape = [&] {
    TCurlResult R = Curl({Metrics});
    EXPECT_EQ(R.Status, 200);
    EXPECT_EQ(R.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return ParseExposition(R.Body);
  };
  auto Before = Scrape();
  EXPECT_EQ(Curl({Host.Url() + "/fixture/nothing"}).Status, 200);
  EXPECT_EQ(Curl({Host.Url() + "/fixture/nothing"}).Status, 200);
  EXPECT_EQ(Curl({"--data-binary", "abcde", Host.Url() + "/fixture/echo"}).Status, 200);
  EXPECT_EQ(Curl({"--data-binary", std::string(200, 'x'), Host.Url() + "/fixture/echo"}).Status,
            413);
  EXPECT_EQ(Curl({Host.Url() + "/no/such/route"}).Status, 404);
  EXPECT_EQ(Curl({Host.Url() + "/health"}).Status, 200);

  const std::map<std::string, double> EXPECTED = {
      {R"(quarnel_http_requests_total{method="GET",route="/fixture/nothing",status_class="2xx"})",
       2},
      {R"(quarnel_http_requests_total{method="POST",route="/fixture/echo",status_class="2xx"})", 1},
      {R"(quarnel_http_requests_total{method="POST",route="unmatched",status_class="4xx"})", 1},
      {R"(quarnel_http_requests_total{method="GET",route="unmatched",status_class="4xx"})", 1},
      {R"(quarnel_http_requests_total{method="GET",route="/health",status_class="2xx"})", 1},
      {R"(quarnel_http_request_duration_seconds_count{route="/fixture/nothing"})", 2},
      {R"(quarnel_http_request_duration_seconds_bucket{route="/fixture/nothing",le="+Inf"})", 2},
      {"quarnel_http_received_bytes_total", 5},
      {"quarnel_uploads_saved_total", 1},
      {"quarnel_upload_failures_total", 0},
      {R"(quarnel_http_refusals_total{reason="body_too_large"})", 1},
  };
  std::map<std::string, double> After;
  auto Moved = [&](const std::string& ASeries) {
    return After[ASeries] - (Before.count(ASeries) ? Before.at(ASeries) : 0);
  };
  // The counts move once each answer is out, which may be just after curl has it.
  Eventually([&] {
    After = Scrape();
    return Moved("quarnel_http_request_duration_seconds_count{route=\"/health\"}") == 1;
  });
  for (const auto& [Series, Count] : EXPECTED) EXPECT_EQ(Moved(Series), Count) << Series;
  EXPECT_GT(Moved("quarnel_http_sent_bytes_total"), 5);
  EXPECT_EQ(After["quarnel_http_open_connections"], 0) << "the scrapes are not counted";
  EXPECT_EQ(After["quarnel_http_request_bodies_in_flight"], 0);
  EXPECT_EQ(After["quarnel_http_request_body_in_flight_bytes"], 0);
  EXPECT_EQ(Curl({Metrics + "x"}).Status, 404);
  EXPECT_EQ(Curl({Host.Url() + "/metrics"}).Status, 404) << "metrics stay off the main listener";
  EXPECT_EQ(Host.Stop(), 0);
}

TEST(Service, MetricsShowABodyWhileItArrivesAndForgetItWhenTheClientLeaves) {
  THostProcess Host({"--module", ECHO_MODULE, "--metrics-listen", "127.0.0.1:0"});
  std::smatch Match;
  const std::string Log = Host.Log();
  ASSERT_TRUE(std::regex_search(Log, Match, std::regex("metrics on (http://\\S+)"))) << Log;
  const std::string Metrics = Match[1];
  auto InFlight = [&] {
    auto Samples = ParseExposition(Curl({Metrics}).Body);
    return std::make_pair(Samples["quarnel_http_request_bodies_in_flight"],
                          Samples["quarnel_http_request_body_in_flight_bytes"]);
  };
  {
    TRawConnection C(Host.Port());
    C.Send("POST /fixture/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" +
           std::string(10, 'a'));
    EXPECT_TRUE(Eventually([&] { return InFlight() == std::make_pair(1.0, 10.0); }));
    C.Send(std::string(20, 'b'));
    EXPECT_TRUE(Eventually([&] { return InFlight() == std::make_pair(1.0, 30.0); }));
  }
  EXPECT_TRUE(Eventually([&] { return InFlight() == std::make_pair(0.0, 0.0); }));
  EXPECT_EQ(Host.Stop(), 0);
}

// A named pipe that stands for the reader of the host's stderr: open for reading before the host
// opens it for writing, and read only when the test says so. Its reading end is nonblocking.
class TLogPipe {
 public:
  // Makes the pipe at `APath`; a nonzero `ACapacity` sets the bytes it holds (a page at least).
  explicit TLogPipe(std::string APath, int ACapacity = 0) : FPath(std::move(APath)) {
    if (mkfifo(FPath.c_str(), 0600) != 0) throw std::runtime_error("cannot make " + FPath);
    FRead = open(FPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (FRead < 0) throw std::runtime_error("cannot open " + FPath);
    if (ACapacity > 0 && fcntl(FRead, F_SETPIPE_SZ, ACapacity) < 0)
      throw std::runtime_error("cannot size " + FPath);
  }
  ~TLogPipe() {
    if (FDrain.joinable()) FDrain.join();
    close(FRead);
  }

  // The launcher that starts the host with its stderr on this pipe.
  std::vector<std::string> Launcher() const {
    return {"sh", "-c", "exec \"$@\" 2>'" + FPath + "'", "sh"};
  }

  // Reads until what was read holds `APattern` (at most 10 s); its first group.
  std::string ReadUntilFound(const std::regex& APattern) {
    for (int Try = 0; Try < 1000; ++Try) {
      std::smatch Match;
      if (std::string Seen = Text(); std::regex_search(Seen, Match, APattern)) return Match[1];
      ReadSome(10);
    }
    return "";
  }

  // From now on reads everything, on a thread of its own, until every writer has closed.
  void Drain() {
    FDrain = std::thread([this] {
      while (ReadSome(100) != 0) {
      }
    });
  }
  // Waits for the end that `Drain` reads to; everything read.
  std::string Drained() {
    FDrain.join();
    return Text();
  }
  // What was read so far.
  std::string Text() {
    std::lock_guard Guard(FLock);
    return FText;
  }

 private:
  // Reads what comes within `AMilliseconds`; 0 at the end (every writer closed), else 1.
  int ReadSome(int AMilliseconds) {
    pollfd Poll{FRead, POLLIN, 0};
    if (poll(&Poll, 1, AMilliseconds) != 1) return 1;
    char Buffer[65536];
    const ssize_t Got = read(FRead, Buffer, sizeof Buffer);
    if (Got == 0) return 0;
    if (Got > 0) {
      std::lock_guard Guard(FLock);
      FText.append(Buffer, static_cast<std::size_t>(Got));
    }
    return 1;
  }

  const std::string FPath;
  int FRead = -1;
  std::mutex FLock;
  std::string FText;
  std::thread FDrain;
};

const std::regex ACCESS_LINE(R"(^127\.0\.0\.1 - - \[[^\]]+\] "GET (\S+) HTTP/1\.1" \d{3} .*$)");

// The targets of the access lines in `AText`, in order; fails the test on a part of an access
// line, or one with other text inside.
std::vector<std::string> AccessTargets(const std::string& AText) {
  std::vector<std::string> Targets;
  std::size_t Start = 0;
  for (std::size_t End; (End = AText.find('\n', Start)) != std::string::npos; Start = End + 1) {
    const std::string Line = AText.substr(Start, End - Start);
    std::smatch Match;
    if (std::regex_match(Line, Match, ACCESS_LINE))
      Targets.push_back(Match[1]);
    else
      EXPECT_TRUE(Line.find(" - - [") == std::string::npos &&
                  Line.find("HTTP/1.1\" ") == std::string::npos)
          << "a cut or mixed line: " << Line.substr(0, 200);
  }
  EXPECT_EQ(Start, AText.size()) << "the log ends inside a line";
  return Targets;
}

// The lines a stalled log dropped, as the host's warnings count them.
std::size_t DroppedLines(const std::string& AText) {
  static const std::regex WARNING(R"(dropped (\d+) access log lines)");
  std::size_t Dropped = 0;
  for (auto It = std::sregex_iterator(AText.begin(), AText.end(), WARNING);
       It != std::sregex_iterator(); ++It)
    Dropped += std::stoul((*It)[1]);
  return Dropped;
}

// Whoever reads the host's stderr (a terminal, the journal, a pipe) may stop reading: the host
// goes on answering, drops the lines that find no room and counts them, and writes out what it
// holds once the reader is back.
TEST(Service, AccessLogOnAPipeNobodyReadsDoesNotStopTheHost) {
  TTempDir Dir;
  TLogPipe Pipe(Dir.File("stderr"), 4096);
  THostProcess Host({"--module", ECHO_MODULE, "--metrics-listen", "127.0.0.1:0"}, Pipe.Launcher());
  const std::string Metrics = Pipe.ReadUntilFound(std::regex("metrics on (http://\\S+)"));
  ASSERT_FALSE(Metrics.empty()) << Pipe.Text();

  // Far more lines than the pipe and the host's queue hold together, one request at a time.
  const std::string Padding(3000, 'p');
  constexpr int REQUESTS = 2000;
  {
    TRawConnection C(Host.Port());
    for (int N = 0; N < REQUESTS; ++N) {
      ASSERT_TRUE(C.Send("GET /fixture/nothing?" + std::to_string(N) + Padding +
                         " HTTP/1.1\r\nHost: x\r\n\r\n"));
      const std::string Answer = C.ReadUntil("\r\n\r\n", std::chrono::seconds(5));
      ASSERT_EQ(Answer.rfind("HTTP/1.1 200 ", 0), 0u) << "request " << N << ": " << Answer;
    }
  }
  EXPECT_EQ(Curl({"--max-time", "5", Host.Url() + "/fixture/nothing"}).Status, 200);
  EXPECT_EQ(Curl({"--max-time", "5", Host.Url() + "/health"}).Status, 200);
  TCurlResult Scrape = Curl({"--max-time", "5", Metrics});
  ASSERT_EQ(Scrape.Status, 200);
  EXPECT_GT(ParseExposition(Scrape.Body)["quarnel_access_log_dropped_lines_total"], 0);

  Pipe.Drain();
  EXPECT_EQ(Host.Stop(), 0);
  const std::string Log = Pipe.Drained();
  const std::vector<std::string> Targets = AccessTargets(Log);
  EXPECT_EQ(Targets.size() + DroppedLines(Log), REQUESTS + 3u) << "every line written or counted";
  EXPECT_GT(Targets.size(), 0u);
}

// A reader that keeps up gets every line, whole, while the host serves, from several event
// loops at once.
TEST(Service, AccessLogLosesNoLineWhenItsReaderKeepsUp) {
  TTempDir Dir;
  TLogPipe Pipe(Dir.File("stderr"));
  THostProcess Host({"--module", ECHO_MODULE, "--threads", "4", "--metrics-listen", "127.0.0.1:0"},
                    Pipe.Launcher());
  const std::string Metrics = Pipe.ReadUntilFound(std::regex("metrics on (http://\\S+)"));
  ASSERT_FALSE(Metrics.empty()) << Pipe.Text();
  Pipe.Drain();

  constexpr int CLIENTS = 4, REQUESTS = 500;
  std::set<std::string> Expected;
  for (int Client = 0; Client < CLIENTS; ++Client)
    for (int N = 0; N < REQUESTS; ++N)
      Expected.insert("/fixture/nothing?" + std::to_string(Client) + "-" + std::to_string(N));
  std::vector<std::thread> Clients;
  std::atomic<int> Answered{0};
  for (int Client = 0; Client < CLIENTS; ++Client)
    Clients.emplace_back([&, Client] {
      TRawConnection C(Host.Port());
      for (int N = 0; N < REQUESTS; ++N) {
        C.Send("GET /fixture/nothing?" + std::to_string(Client) + "-" + std::to_string(N) +
               " HTTP/1.1\r\nHost: x\r\n\r\n");
        if (C.ReadUntil("\r\n\r\n", std::chrono::seconds(5)).rfind("HTTP/1.1 200 ", 0) == 0)
          ++Answered;
      }
    });
  for (std::thread& T : Clients) T.join();
  EXPECT_EQ(Answered, CLIENTS * REQUESTS);
  EXPECT_TRUE(Eventually([&] { return AccessTargets(Pipe.Text()).size() == Expected.size(); }))
      << "the lines are written while the host serves, not only when it stops";
  EXPECT_EQ(ParseExposition(Curl({Metrics}).Body)["quarnel_access_log_dropped_lines_total"], 0);

  EXPECT_EQ(Host.Stop(), 0);
  const std::vector<std::string> Targets = AccessTargets(Pipe.Drained());
  std::multiset<std::string> Logged(Targets.begin(), Targets.end());
  for (const std::string& Target : Expected) EXPECT_EQ(Logged.count(Target), 1u) << Target;
  EXPECT_EQ(DroppedLines(Pipe.Text()), 0u);
}

}  // namespace
