// The host's HTTP behaviour over a real socket, with the fixture module's resource "fixture":
// bodies in and out, keep-alive, the limits and timeouts, error answers, the worker pool and
// the graceful stop. Clients are curl and, for requests no client sends, a raw connection.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "support/RawHttp.h"
#include "support/SuiteHost.h"

namespace {

namespace fs = std::filesystem;
using namespace QuarnelHost::testing;
using namespace rtl::testing;

const std::string ECHO_MODULE = FixtureModule("echo");

class HostHttp : public testing::Test {
 protected:
  static void SetUpTestSuite() { Host.Start({"--module", ECHO_MODULE, "--max-body", "2000000"}); }
  static void TearDownTestSuite() { Host.Stop(); }
  static inline TSuiteHost Host;
  TTempDir Dir;
};

TEST_F(HostHttp, RequestBodiesArriveWholeHoweverTheyAreFramed) {
  const std::string Body = RandomBytes(1500000, 7);
  WriteFile(Dir.File("body"), Body);
  const std::vector<std::vector<std::string>> FRAMINGS = {
      {},                                    // Content-Length
      {"-H", "Transfer-Encoding: chunked"},  // chunked
      {"-H", "Expect: 100-continue"},        // the client waits for 100 Continue
  };
  for (const auto& Framing : FRAMINGS) {
    std::vector<std::string> Args{"--data-binary", "@" + Dir.File("body"), "-H",
                                  "Content-Type: application/x-test"};
    Args.insert(Args.end(), Framing.begin(), Framing.end());
    Args.push_back(Host->Url() + "/fixture/echo");
    TCurlResult R = Curl(Args);
    EXPECT_EQ(R.Status, 200) << (Framing.empty() ? "" : Framing[1]) << R.Stderr;
    EXPECT_EQ(R.Header("Content-Type"), "application/x-test");
    EXPECT_TRUE(R.Body == Body) << (Framing.empty() ? "" : Framing[1]) << ": " << R.Body.size();
  }
  TCurlResult Empty = Curl({"-X", "POST", Host->Url() + "/fixture/echo"});
  EXPECT_EQ(Empty.Status, 200);
  EXPECT_EQ(Empty.Header("Content-Length"), "0");
}

TEST_F(HostHttp, EndpointThatSetsNothingAnswers200Empty) {
  TCurlResult R = Curl({Host->Url() + "/fixture/nothing"});
  EXPECT_EQ(R.Status, 200);
  EXPECT_EQ(R.Header("Content-Length"), "0");
  EXPECT_EQ(R.Header("Content-Type"), std::nullopt);
  EXPECT_EQ(R.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(R.Body, "");
}

TEST_F(HostHttp, ServerErrorHidesItsDetail) {
  TCurlResult R = Curl({Host->Url() + "/fixture/fail"});
  EXPECT_EQ(R.Status, 500);
  EXPECT_EQ(R.Body, R"({"error":"Internal Server Error"})");
  EXPECT_EQ(R.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_NE(Host->Log().find("/srv/fixture-secret"), std::string::npos);
}

TEST_F(HostHttp, KeepAliveAnswersPipelinedRequestsInOrder) {
  TRawConnection C(Host->Port());
  const std::string GET = "GET /fixture/nothing HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string POST =
      "POST /fixture/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
  ASSERT_TRUE(C.Send(GET + POST + "GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  TAnswerReader Answers(C.ReadUntilClosed());
  EXPECT_TRUE(C.Closed());
  std::optional<TRawAnswer> Get = Answers.Next(), Post = Answers.Next(), Last = Answers.Next();
  ASSERT_TRUE(Get && Post && Last) << Answers.Rest();
  EXPECT_EQ(Get->StatusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(Post->StatusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(Post->Body, "hello");
  EXPECT_EQ(Last->StatusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(Last->Field("Connection"), "close");
  EXPECT_EQ(Answers.Rest(), "");
}

// A connection keeps its request and response objects from one request to the next: what one
// request set (a field the endpoint reads, the type and body of its answer) is gone by the next.
TEST_F(HostHttp, ARequestOnAKeptConnectionSeesNothingOfTheOneBefore) {
  TRawConnection C(Host->Port());
  ASSERT_TRUE(C.Send(
      "POST /fixture/echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/a\r\nContent-Length: 5\r\n\r\n"
      "first"
      "POST /fixture/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n2nd"
      "GET /fixture/nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  TAnswerReader Answers(C.ReadUntilClosed());
  std::optional<TRawAnswer> Typed = Answers.Next(), Untyped = Answers.Next(),
                            Empty = Answers.Next();
  ASSERT_TRUE(Typed && Untyped && Empty) << Answers.Rest();
  EXPECT_EQ(Typed->Field("Content-Type"), "text/a");
  EXPECT_EQ(Typed->Body, "first");
  EXPECT_EQ(Untyped->StatusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(Untyped->Field("Content-Type"), std::nullopt);
  EXPECT_EQ(Untyped->Body, "2nd");
  EXPECT_EQ(Empty->StatusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(Empty->Field("Content-Type"), std::nullopt);
  EXPECT_EQ(Empty->Field("Content-Length"), "0");
  EXPECT_EQ(Empty->Body, "");
}

TEST_F(HostHttp, RepeatedRequestFieldsReachTheEndpointJoinedInOrder) {
  TRawAnswer Answer = Exchange(Host->Port(),
                               "POST /fixture/echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/a\r\n"
                               "X-Between: 1\r\ncontent-type: text/b\r\nContent-Length: 2\r\n"
                               "Connection: close\r\n\r\nhi");
  EXPECT_EQ(Answer.StatusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(Answer.Field("Content-Type"), "text/a, text/b");
}

TEST_F(HostHttp, MalformedRequestsGetTheHostsErrorAndTheConnectionCloses) {
  const struct {
    const char* Name;
    std::string Request;
    const char* StatusLine;
  } CASES[] = {
      {"garbage request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad version", "GET / HTTP/9\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"header block too large",
       "GET /fixture/nothing HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"Content-Length over the limit",
       "POST /fixture/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2000001\r\n\r\nabc",
       "HTTP/1.1 413 Payload Too Large"},
      {"chunked body over the limit",
       "POST /fixture/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1E8481\r\n" +
           std::string(2000001, 'z') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"bad chunk",
       "POST /fixture/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& Case : CASES) {
    SCOPED_TRACE(Case.Name);
    // Throws when the connection is not closed after the answer.
    const TRawAnswer Answer = Exchange(Host->Port(), Case.Request);
    EXPECT_EQ(Answer.StatusLine, Case.StatusLine);
    EXPECT_EQ(Answer.Field("X-Content-Type-Options"), "nosniff");
    auto Body = nlohmann::json::parse(Answer.Body);
    EXPECT_TRUE(Body.contains("error") && Body.contains("description"));
  }
  EXPECT_EQ(Curl({Host->Url() + "/fixture/nothing"}).Status, 200);
}

TEST_F(HostHttp, HeaderTrickledLinePerSecondIsCutOff) {
  TRawConnection C(Host->Port());
  C.Send("GET /fixture/nothing HTTP/1.1\r\n");
  int Lines = 0;
  // The whole header block has a deadline; a line per second must not keep the connection.
  while (!C.Closed() && Lines < 30) {
    C.Send("X-Line-" + std::to_string(Lines++) + ": a\r\n");
    EXPECT_EQ(C.ReadUntil("never", std::chrono::seconds(1)), "");
  }
  EXPECT_TRUE(C.Closed());
  EXPECT_LT(Lines, 20);
}

// A read that ends right after the start line: the parser takes the line and waits for the
// fields, which must then be read as fields, not after the line once more.
TEST_F(HostHttp, AStartLineThatArrivesAloneIsFollowedByItsFields) {
  TRawConnection C(Host->Port());
  C.Send("GET /fixture/nothing HTTP/1.1\r\n");
  EXPECT_EQ(C.ReadUntil("never", std::chrono::milliseconds(300)), "");
  C.Send("Host: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(C.ReadUntilClosed().rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(HostHttp, AccessLogLineEscapesThePath) {
  TRawConnection C(Host->Port());
  C.Send("GET /fixture/\xff\\\"x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(C.ReadUntilClosed().rfind("HTTP/1.1 404", 0), 0u);
  ASSERT_EQ(Curl({Host->Url() + "/fixture/nothing?a=1"}).Status, 200);
  const std::string Log = Host->Log();
  EXPECT_NE(Log.find("\"GET /fixture/\\xFF\\x5C\\x22x HTTP/1.1\" 404 "), std::string::npos) << Log;
  EXPECT_NE(Log.find("\"GET /fixture/nothing?a=1 HTTP/1.1\" 200 - \"-\" \"curl/"),
            std::string::npos)
      << Log;
}

// One worker and one I/O thread: an endpoint blocked on the disk holds the worker, yet the
// I/O thread goes on answering; SIGTERM lets the blocked request finish before the host ends.
TEST(HostWorkers, BlockedEndpointStallsNoConnectionAndFinishesOnStop) {
  TTempDir Dir;
  const std::string Flag = Dir.File("flag");
  THostProcess Host({"--module", ECHO_MODULE, "--threads", "1"});
  TChildProcess Waiting(
      CurlCommand({"-H", "X-Wait-For: " + Flag, Host.Url() + "/fixture/wait"}, Dir.File("waited")));
  for (int I = 0; I < 3000 && !fs::exists(Flag + ".started") && Waiting.Running(); ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(Flag + ".started")) << Host.Log();
  EXPECT_EQ(Curl({Host.Url() + "/elsewhere"}).Status, 404);
  EXPECT_TRUE(Waiting.Running());

  Host.Signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(Host.Running()) << "the host ended with a request under way";
  WriteFile(Flag, "");
  EXPECT_EQ(Waiting.Wait(), 0);
  EXPECT_EQ(Waiting.Stdout(), "200");
  EXPECT_EQ(ReadFile(Dir.File("waited")), "waited");
  EXPECT_EQ(Host.Stop(), 0);
  const std::string Log = Host.Log();
  EXPECT_LT(Log.find("stopping"), Log.find("fixture module finalized")) << Log;
}

}  // namespace
