// The host outlives its clients: each case starts a host, lets a client misbehave against it,
// and then asks for a file with a plain GET, which must be answered within a bound while what
// the misbehaving client left open is still open.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/HostProcess.h"
#include "support/RawHttp.h"

namespace {

namespace fs = std::filesystem;
using namespace QuarnelHost::testing;
using namespace rtl::testing;

const std::string ECHO_MODULE = FixtureModule("echo");

using THeld = std::vector<std::unique_ptr<TRawConnection>>;

std::size_t Count(const std::string& AText, const std::string& APart) {
  std::size_t N = 0;
  for (std::size_t At = AText.find(APart); At != std::string::npos; At = AText.find(APart, At + 1))
    ++N;
  return N;
}

// `ACount` connections that send nothing, spread over loopback addresses from 127.0.0.2 on,
// `APerAddress` from each.
THeld IdleConnections(std::uint16_t APort, int ACount, int APerAddress) {
  THeld Held;
  for (int I = 0; I < ACount; ++I)
    Held.push_back(std::make_unique<TRawConnection>(
        APort, TRawOptions{0, "127.0.0." + std::to_string(2 + I / APerAddress)}));
  return Held;
}

// How many of `AHeld` the host closed at once.
std::size_t ClosedAtOnce(THeld& AHeld) {
  std::size_t Closed = 0;
  for (auto& C : AHeld) {
    C->ReadUntilClosed(std::chrono::milliseconds(100));
    Closed += C->Closed();
  }
  return Closed;
}

// The port of the host's metrics listener, as its log tells it.
std::uint16_t MetricsPort(const THostProcess& AHost) {
  const std::string Log = AHost.Log();
  const std::string Said = "metrics on http://127.0.0.1:";
  const std::size_t At = Log.find(Said);
  if (At == std::string::npos) throw std::runtime_error("no metrics listener in the log:\n" + Log);
  return static_cast<std::uint16_t>(std::stoi(Log.substr(At + Said.size())));
}

// This process's hard limit of open descriptors, at most `AMost`.
rlim_t HardDescriptorLimit(rlim_t AMost) {
  rlimit Limit{};
  getrlimit(RLIMIT_NOFILE, &Limit);
  return std::min(Limit.rlim_max, AMost);
}

// A client that misbehaves against a host of its own.
struct TMisbehaviour {
  const char* Name;
  std::vector<std::string> Args;
  std::vector<std::string> Launcher;
  // Misbehaves, asking for `AFile` where it asks for a file; returns what must stay open while
  // the plain GET is asked.
  std::function<THeld(THostProcess&, const std::string& AFile)> Misbehave;
  // Checks the log afterwards.
  std::function<void(const std::string& ALog)> CheckLog;
  // Whether the machine allows the case (the descriptor limits it needs).
  bool Possible = true;
};

void PrintTo(const TMisbehaviour& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

const TMisbehaviour MISBEHAVIOURS[] = {
    {"DownloadAbortedAfter1000Bytes",
     {},
     {},
     [](THostProcess& AHost, const std::string& AFile) {
       for (int Run = 0; Run < 3; ++Run) {
         {
           TRawConnection C(AHost.Port(), TRawOptions{4096, ""});
           C.Send("GET /fixture/file HTTP/1.1\r\nHost: x\r\nX-File: " + AFile + "\r\n\r\n");
           C.ReadSomeFor(1000, std::chrono::seconds(5));
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
       }
       std::this_thread::sleep_for(std::chrono::milliseconds(200));
       return THeld();
     },
     [](const std::string& ALog) {
       EXPECT_GE(Count(ALog, "\"GET /fixture/file HTTP/1.1\" 200"), 3u);
     }},
    {"IdleConnectionsBeyondTheSoftDescriptorLimit",
     {},
     // Soft 256; the hard limit as this process has it, up to 4096 (raising it needs privilege).
     {"prlimit", "--nofile=256:" + std::to_string(HardDescriptorLimit(4096)), "--"},
     [](THostProcess& AHost, const std::string&) {
       THeld Held = IdleConnections(AHost.Port(), 300, 150);
       std::this_thread::sleep_for(std::chrono::milliseconds(300));
       return Held;
     },
     {},
     HardDescriptorLimit(4096) >= 1024},
    {"ConnectionsBeyondTheDescriptorLimit",
     {},
     {"prlimit", "--nofile=128", "--"},
     [](THostProcess& AHost, const std::string&) {
       THeld Held = IdleConnections(AHost.Port(), 150, 150);
       std::this_thread::sleep_for(std::chrono::seconds(1));
       return THeld();  // closed before the GET: the table is full while they are open
     },
     [](const std::string& ALog) {
       EXPECT_EQ(Count(ALog, "accept failed"), 0u);
       EXPECT_LE(Count(ALog, "refused a connection"), 2u);
     }},
    {"BodyTrickledAFewBytesAtATime",
     {"--min-body-rate", "1024", "--body-rate-window", "1"},
     {},
     [](THostProcess& AHost, const std::string&) {
       TRawConnection C(AHost.Port());
       C.Send("POST /fixture/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
       std::string Answer;
       for (int I = 0; I < 40 && Answer.empty() && C.Send("0123456789"); ++I)
         Answer = C.ReadSomeFor(20, std::chrono::milliseconds(250));
       Answer += C.ReadUntilClosed(std::chrono::seconds(5));
       EXPECT_EQ(Answer.rfind("HTTP/1.1 408 ", 0), 0u) << Answer;
       return THeld();
     },
     {}},
    {"ConnectionsFromOneAddressBeyondItsCap",
     {"--max-connections-per-address", "8"},
     {},
     [](THostProcess& AHost, const std::string&) {
       THeld Held = IdleConnections(AHost.Port(), 20, 20);
       EXPECT_EQ(ClosedAtOnce(Held), 12u);
       return Held;
     },
     {}},
    {"ConnectionsToTheMetricsListenerBeyondItsCap",
     {"--max-connections", "4", "--metrics-listen", "127.0.0.1:0"},
     {},
     [](THostProcess& AHost, const std::string&) {
       // The metrics listener has a small cap of its own (8), and its connections leave the
       // main listener's 4 alone.
       THeld Held;
       for (int I = 0; I < 20; ++I)
         Held.push_back(std::make_unique<TRawConnection>(MetricsPort(AHost)));
       EXPECT_EQ(ClosedAtOnce(Held), 12u);
       return Held;
     },
     {}},
};

class AfterAMisbehavingClient : public testing::TestWithParam<TMisbehaviour> {};

TEST_P(AfterAMisbehavingClient, TheHostAnswersAPlainGet) {
  const TMisbehaviour& Case = GetParam();
  if (!Case.Possible) GTEST_SKIP() << "the hard open-file limit is too low";
  TTempDir Dir;
  const std::string File = Dir.File("photo.jpg");
  const std::string Content = RandomBytes(8 << 20, 3);
  WriteFile(File, Content);
  std::vector<std::string> Args{"--module", ECHO_MODULE, "--threads", "2"};
  Args.insert(Args.end(), Case.Args.begin(), Case.Args.end());
  THostProcess Host(Args, Case.Launcher);
  THeld Held = Case.Misbehave(Host, File);
  TCurlResult R = Curl({"--max-time", "5", "-H", "X-File: " + File, Host.Url() + "/fixture/file"});
  EXPECT_EQ(R.Status, 200) << R.Stderr << "\n" << Host.Log().substr(0, 2000);
  EXPECT_TRUE(R.Body == Content);
  Held.clear();
  EXPECT_TRUE(Host.Running());
  EXPECT_EQ(Host.Stop(), 0) << Host.Log().substr(0, 2000);
  if (Case.CheckLog) Case.CheckLog(Host.Log());
}

INSTANTIATE_TEST_SUITE_P(Lifetime, AfterAMisbehavingClient, testing::ValuesIn(MISBEHAVIOURS),
                         [](const testing::TestParamInfo<TMisbehaviour>& AInfo) {
                           return std::string(AInfo.param.Name);
                         });

// An upload that ends, however it ends, gives back the budget its body held: afterwards an
// upload as large as the whole budget is taken again.
struct TUploadEnding {
  const char* Name;
  // Sends an upload to the echo route on `APort` and ends it.
  std::function<void(std::uint16_t APort)> End;
};

void PrintTo(const TUploadEnding& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

constexpr int ENDING_BUDGET = 60000;

std::string EchoPost(const std::string& AFields, const std::string& ABody = "") {
  return "POST /fixture/echo HTTP/1.1\r\nHost: x\r\n" + AFields + "\r\n" + ABody;
}

const std::string WHOLE_BUDGET = "Content-Length: " + std::to_string(ENDING_BUDGET) + "\r\n";

const TUploadEnding UPLOAD_ENDINGS[] = {
    {"CloseInTheBody",
     [](std::uint16_t APort) {
       TRawConnection C(APort);
       C.Send(EchoPost(WHOLE_BUDGET, std::string(1000, 'a')));
       std::this_thread::sleep_for(std::chrono::milliseconds(100));
     }},
    {"ResetInTheBody",
     [](std::uint16_t APort) {
       TRawConnection C(APort);
       C.Send(EchoPost(WHOLE_BUDGET, std::string(1000, 'a')));
       std::this_thread::sleep_for(std::chrono::milliseconds(100));
       C.Reset();
     }},
    {"TooSlow",
     [](std::uint16_t APort) {
       TRawConnection C(APort);
       C.Send(EchoPost(WHOLE_BUDGET, "abc"));
       const std::string Answer = C.ReadUntilClosed(std::chrono::seconds(10));
       EXPECT_EQ(Answer.rfind("HTTP/1.1 408 ", 0), 0u) << Answer;
     }},
    {"MalformedChunk",
     [](std::uint16_t APort) {
       TRawConnection C(APort);
       C.Send(EchoPost("Transfer-Encoding: chunked\r\n", "5\r\nhello\r\nzz\r\n"));
       const std::string Answer = C.ReadUntilClosed(std::chrono::seconds(10));
       EXPECT_EQ(Answer.rfind("HTTP/1.1 400 ", 0), 0u) << Answer;
     }},
    {"ChunksPastTheLimit",
     [](std::uint16_t APort) {
       TRawConnection C(APort);
       C.Send(EchoPost("Transfer-Encoding: chunked\r\n",
                       "11170\r\n" + std::string(70000, 'a') + "\r\n0\r\n\r\n"));
       const std::string Answer = C.ReadUntilClosed(std::chrono::seconds(10));
       EXPECT_EQ(Answer.rfind("HTTP/1.1 413 ", 0), 0u) << Answer;
     }},
    {"ExpectThenClose",
     [](std::uint16_t APort) {
       TRawConnection C(APort);
       C.Send(EchoPost(WHOLE_BUDGET + "Expect: 100-continue\r\n"));
       const std::string Interim = C.ReadUntil("\r\n\r\n", std::chrono::seconds(10));
       EXPECT_EQ(Interim.rfind("HTTP/1.1 100 ", 0), 0u) << Interim;
     }},
    {"ResetBeforeTheAnswer",
     [](std::uint16_t APort) {
       TRawConnection C(APort);
       C.Send(EchoPost(WHOLE_BUDGET, std::string(ENDING_BUDGET, 'a')));
       C.Reset();
     }},
    {"PipelinedSecondPostLeftUnfinished",
     [](std::uint16_t APort) {
       TRawConnection C(APort);
       C.Send(EchoPost("Content-Length: 20000\r\n", std::string(20000, 'a')) +
              EchoPost(WHOLE_BUDGET, std::string(1000, 'b')));
       const std::string First = C.ReadUntil(std::string(20000, 'a'), std::chrono::seconds(10));
       EXPECT_EQ(First.rfind("HTTP/1.1 200 ", 0), 0u) << First.substr(0, 300);
     }},
};

class AfterAnUploadEnds : public testing::TestWithParam<TUploadEnding> {};

TEST_P(AfterAnUploadEnds, ItsBudgetComesBack) {
  THostProcess Host({"--module", ECHO_MODULE, "--body-budget", std::to_string(ENDING_BUDGET),
                     "--body-budget-share", "100", "--max-body", std::to_string(ENDING_BUDGET),
                     "--min-body-rate", "1024", "--body-rate-window", "1"});
  GetParam().End(Host.Port());
  // The host sees the end on its own time; until then the budget may still be held.
  std::string Answer;
  for (int Try = 0; Try < 50 && Answer.rfind("HTTP/1.1 200 ", 0) != 0; ++Try) {
    if (Try > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    TRawConnection C(Host.Port());
    C.Send(EchoPost(WHOLE_BUDGET + "Connection: close\r\n", std::string(ENDING_BUDGET, 'z')));
    Answer = C.ReadUntilClosed(std::chrono::seconds(5));
  }
  EXPECT_EQ(Answer.rfind("HTTP/1.1 200 ", 0), 0u) << Answer.substr(0, 300);
  EXPECT_EQ(Host.Stop(), 0) << Host.Log().substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(Lifetime, AfterAnUploadEnds, testing::ValuesIn(UPLOAD_ENDINGS),
                         [](const testing::TestParamInfo<TUploadEnding>& AInfo) {
                           return std::string(AInfo.param.Name);
                         });

// What is under way when a stop signal comes. Each case starts a host, begins something, sends
// SIGTERM and then keeps doing its step every 100 ms: the host must end by itself, with exit code
// 0 (the modules finalized), within the bound.
struct TStopCase {
  const char* Name;
  std::vector<std::string> Args;
  // Begins, asking for `AFile` where it asks for a file; returns the step the client repeats
  // after the signal, which holds what it opened.
  std::function<std::function<void()>(THostProcess&, const std::string& AFile)> Begin;
  std::chrono::seconds Bound;
};

void PrintTo(const TStopCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

const TStopCase STOP_CASES[] = {
    {"DelayWithNoClient",
     {"--stop-delay", "1"},
     [](THostProcess&, const std::string&) { return [] {}; },
     std::chrono::seconds(4)},
    {"BodyStillArrivingPastTheDeadline",
     {"--stop-deadline", "1", "--min-body-rate", "0"},
     [](THostProcess& AHost, const std::string&) {
       auto C = std::make_shared<TRawConnection>(AHost.Port());
       C->Send("POST /fixture/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n");
       std::this_thread::sleep_for(std::chrono::milliseconds(200));
       return [C] { C->Send("x"); };
     },
     std::chrono::seconds(4)},
    {"AnswerStillLeavingPastTheDeadline",
     {"--stop-deadline", "1"},
     [](THostProcess& AHost, const std::string& AFile) {
       // A small receive buffer: the 8 MB answer leaves only as fast as the client reads.
       auto C = std::make_shared<TRawConnection>(AHost.Port(), TRawOptions{4096, ""});
       C->Send("GET /fixture/file HTTP/1.1\r\nHost: x\r\nX-File: " + AFile + "\r\n\r\n");
       C->ReadSomeFor(1000, std::chrono::seconds(5));
       return [C] { C->ReadSomeFor(4096, std::chrono::milliseconds(10)); };
     },
     std::chrono::seconds(4)},
};

class WhenAStopSignalComes : public testing::TestWithParam<TStopCase> {};

TEST_P(WhenAStopSignalComes, TheHostEndsWithinItsBound) {
  const TStopCase& Case = GetParam();
  TTempDir Dir;
  const std::string File = Dir.File("photo.jpg");
  WriteFile(File, RandomBytes(8 << 20, 5));
  std::vector<std::string> Args{"--module", ECHO_MODULE};
  Args.insert(Args.end(), Case.Args.begin(), Case.Args.end());
  THostProcess Host(Args);
  std::function<void()> Step = Case.Begin(Host, File);
  Host.Signal(SIGTERM);
  const auto Until = std::chrono::steady_clock::now() + Case.Bound;
  while (Host.Running() && std::chrono::steady_clock::now() < Until) {
    Step();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(Host.Running()) << Host.Log().substr(0, 2000);
  EXPECT_EQ(Host.Stop(), 0) << Host.Log().substr(0, 2000);
  EXPECT_NE(Host.Log().find("stopped"), std::string::npos) << Host.Log().substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(Lifetime, WhenAStopSignalComes, testing::ValuesIn(STOP_CASES),
                         [](const testing::TestParamInfo<TStopCase>& AInfo) {
                           return std::string(AInfo.param.Name);
                         });

// A second stop signal ends the host at once, even with a request under way.
TEST(Lifetime, ASecondStopSignalEndsAtOnce) {
  TTempDir Dir;
  THostProcess Host({"--module", ECHO_MODULE});
  TChildProcess Waiting(CurlCommand(
      {"-H", "X-Wait-For: " + Dir.File("never"), Host.Url() + "/fixture/wait"}, Dir.File("b")));
  for (int I = 0; I < 3000 && !fs::exists(Dir.File("never.started")); ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Host.Signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(Host.Running()) << "the first signal lets the running request finish";
  Host.Signal(SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(Host.Running()) << Host.Log();
}

// Whether a socket can be bound to ::1 here.
bool IPv6LoopbackUsable() {
  const int Socket = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 Address{};
  Address.sin6_family = AF_INET6;
  Address.sin6_addr = in6addr_loopback;
  const bool Bound =
      Socket >= 0 && bind(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0;
  if (Socket >= 0) close(Socket);
  return Bound;
}

// A host listening on `AListen` ("[::1]:0"), with `AArgs`; its port once it says it listens (at
// most 30 s), or 0.
std::uint16_t StartListening(std::unique_ptr<TChildProcess>& AHost, const std::string& AListen,
                             const std::vector<std::string>& AArgs) {
  std::vector<std::string> Command{QUARNEL_HOST_PATH, "--module", ECHO_MODULE, "--listen", AListen};
  Command.insert(Command.end(), AArgs.begin(), AArgs.end());
  AHost = std::make_unique<TChildProcess>(Command);
  for (int Try = 0; Try < 3000 && AHost->Running(); ++Try) {
    std::smatch Match;
    const std::string Out = AHost->Stdout();
    if (std::regex_search(Out, Match, std::regex(R"(listening on http://\[[^\]]+\]:(\d+)\n)")))
      return static_cast<std::uint16_t>(std::stoi(Match[1]));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// The per-address cap counts an IPv6 client by its /64 (on loopback every connection comes
// from ::1, so this shows the prefix named in the refusal), and an IPv4 client that a
// dual-stack listener sees as ::ffff:a.b.c.d by its IPv4 address, not by that form's /64.
TEST(Lifetime, PerAddressCapCountsIPv6ByPrefixAndMappedIPv4ByItsAddress) {
  if (!IPv6LoopbackUsable()) GTEST_SKIP() << "::1 cannot be bound here";
  {
    std::unique_ptr<TChildProcess> Host;
    const std::uint16_t Port =
        StartListening(Host, "[::1]:0", {"--max-connections-per-address", "3"});
    ASSERT_NE(Port, 0) << Host->Stderr();
    THeld Held;
    for (int I = 0; I < 5; ++I)
      Held.push_back(std::make_unique<TRawConnection>(Port, TRawOptions{0, "", true}));
    EXPECT_EQ(ClosedAtOnce(Held), 2u);
    Held.clear();
    Host->Signal(SIGTERM);
    EXPECT_EQ(Host->Wait(), 0);
    EXPECT_NE(Host->Stderr().find("refused a connection: 3 connections from ::/64 are open"),
              std::string::npos)
        << Host->Stderr();
  }
  {
    std::unique_ptr<TChildProcess> Host;
    const std::uint16_t Port =
        StartListening(Host, "[::ffff:127.0.0.1]:0", {"--max-connections-per-address", "2"});
    if (Port == 0) GTEST_SKIP() << "no dual-stack listener on ::ffff:127.0.0.1: " << Host->Stderr();
    THeld Second, Third;
    for (int I = 0; I < 3; ++I)
      Second.push_back(std::make_unique<TRawConnection>(Port, TRawOptions{0, "127.0.0.2"}));
    for (int I = 0; I < 2; ++I)
      Third.push_back(std::make_unique<TRawConnection>(Port, TRawOptions{0, "127.0.0.3"}));
    EXPECT_EQ(ClosedAtOnce(Second), 1u);
    EXPECT_EQ(ClosedAtOnce(Third), 0u) << "127.0.0.3 is another client";
    Second.clear();
    Third.clear();
    Host->Signal(SIGTERM);
    EXPECT_EQ(Host->Wait(), 0);
    EXPECT_NE(Host->Stderr().find("refused a connection: 2 connections from 127.0.0.2 are open"),
              std::string::npos)
        << Host->Stderr();
  }
}

}  // namespace
