// How the host frames requests on one connection, from raw bytes: each case is sent on a fresh
// connection followed by a probe request that asks to close, and the answers that come back
// are read in order. A case that must close the connection gets no answer to its probe; one
// whose body would be taken as the next request shows up as an extra answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/RawHttp.h"
#include "support/SuiteHost.h"

namespace {

using namespace QuarnelHost::testing;
using namespace rtl::testing;

const std::string ECHO_MODULE = FixtureModule("echo");

const std::string PROBE =
    "GET /fixture/nothing HTTP/1.1\r\nHost: probe\r\nConnection: close\r\n\r\n";

std::string Post(const std::string& AFields, const std::string& ABody = "") {
  return "POST /fixture/echo HTTP/1.1\r\nHost: x\r\n" + AFields + "\r\n" + ABody;
}

struct TFramingCase {
  const char* Name;
  std::string Request;
  std::vector<int> Statuses;  // every answer in order; the probe's 200 last when it is served
  bool ToMetrics = false;     // sent to the metrics listener, where the probe is answered 404
};

class Framing : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    Host.Start({"--module", ECHO_MODULE, "--max-body", "9223372036854775807", "--metrics-listen",
                "127.0.0.1:0"});
    const std::string Log = Host->Log();
    const std::string Said = "metrics on http://127.0.0.1:";
    const std::size_t At = Log.find(Said);
    ASSERT_NE(At, std::string::npos) << Log;
    MetricsPort = static_cast<std::uint16_t>(std::stoi(Log.substr(At + Said.size())));
  }
  static void TearDownTestSuite() { Host.Stop(); }
  static void Check(const std::vector<TFramingCase>& ACases) {
    for (const TFramingCase& Case : ACases) {
      TRawConnection C(Case.ToMetrics ? MetricsPort : Host->Port());
      C.Send(Case.Request + PROBE);
      const std::string Answers = C.ReadUntilClosed(std::chrono::seconds(10));
      EXPECT_TRUE(C.Closed()) << Case.Name;
      EXPECT_EQ(Statuses(Answers), Case.Statuses) << Case.Name << "\n" << Answers.substr(0, 400);
    }
  }
  static inline TSuiteHost Host;
  static inline std::uint16_t MetricsPort = 0;
};

TEST_F(Framing, HostFieldIsRequiredOnceAndValidOnHttp11) {
  Check({
      {"HTTP/1.1 with Host",
       "GET /fixture/nothing HTTP/1.1\r\nHost: a.example:80\r\n\r\n",
       {200, 200}},
      {"HTTP/1.1 without Host", "GET /fixture/nothing HTTP/1.1\r\n\r\n", {400}},
      {"two Host fields", "GET /fixture/nothing HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", {400}},
      {"invalid Host", "GET /fixture/nothing HTTP/1.1\r\nHost: a b/c\r\n\r\n", {400}},
      {"HTTP/1.0 without Host",
       "GET /fixture/nothing HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       {200, 200}},
  });
}

TEST_F(Framing, SizesNoStreamCanHoldAreTooLarge) {
  Check({
      {"Content-Length 2^63 - 1", Post("Content-Length: 9223372036854775807\r\n", "abc"), {413}},
      {"Content-Length 2^63", Post("Content-Length: 9223372036854775808\r\n", "abc"), {413}},
      {"Content-Length 2^64", Post("Content-Length: 18446744073709551616\r\n", "abc"), {400}},
  });
}

std::string Chunked(const std::string& ACoding, const std::string& ABody) {
  return Post("Transfer-Encoding: " + ACoding + "\r\n", ABody);
}

const std::string HELLO_CHUNKS = "5\r\nhello\r\n0\r\n\r\n";

TEST_F(Framing, OnlyALoneChunkedCodingFramesABody) {
  Check({
      {"chunked", Chunked("chunked", HELLO_CHUNKS), {200, 200}},
      {"chunked, identity", Chunked("chunked, identity", HELLO_CHUNKS), {400}},
      {"gzip", Chunked("gzip", HELLO_CHUNKS), {400}},
      {"xchunked", Chunked("xchunked", HELLO_CHUNKS), {400}},
      {"chunked, chunked", Chunked("chunked, chunked", HELLO_CHUNKS), {400}},
      {"chunked in two fields",
       Chunked("chunked\r\nTransfer-Encoding: chunked", HELLO_CHUNKS),
       {400}},
      {"gzip, chunked", Chunked("gzip, chunked", HELLO_CHUNKS), {501}},
      {"chunked and Content-Length", Chunked("chunked\r\nContent-Length: 5", HELLO_CHUNKS), {400}},
      {"chunked on HTTP/1.0",
       "POST /fixture/echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + HELLO_CHUNKS,
       {400}},
      {"folded field", "GET /fixture/nothing HTTP/1.1\r\nHost: x\r\nX-A: b\r\n c\r\n\r\n", {400}},
  });
}

// A chunk line or trailer that never ends is cut off at the read buffer (16 KiB of header and
// 64 KiB of reading), not buffered for as long as it comes.
TEST_F(Framing, UnendingChunkLinesAndTrailersAreRefused) {
  const std::string Endless(200000, 'a');
  Check({
      {"chunk extension", Chunked("chunked", "5;" + Endless), {400}},
      {"chunk size", Chunked("chunked", std::string(200000, '0')), {400}},
      {"trailer", Chunked("chunked", "0\r\nX-Trailer: " + Endless), {431}},
      {"trailer of many short fields",
       Chunked(
           "chunked", "0\r\n" +
                          [] {
                            std::string Fields;
                            for (int I = 0; I < 20000; ++I)
                              Fields += "t" + std::to_string(I) + ": v\r\n";
                            return Fields;
                          }()),
       {431}},
  });
}

// The fields of a header are taken in once each; past the field cap (100) the header is
// refused, and no field past the cap is copied.
TEST_F(Framing, HeaderFieldsBeyondTheCapAreRefused) {
  auto WithFields = [](int ACount) {
    std::string Request = "GET /fixture/nothing HTTP/1.1\r\nHost: x\r\n";
    for (int I = 1; I < ACount; ++I) Request += "f" + std::to_string(I) + ":\r\n";
    return Request + "\r\n";
  };
  std::string Repeated = "GET /fixture/nothing HTTP/1.1\r\nHost: x\r\n";
  for (int I = 0; I < 99; ++I) Repeated += "X-Same: " + std::to_string(I) + "\r\n";
  Check({
      {"100 fields", WithFields(100), {200, 200}},
      {"101 fields", WithFields(101), {431}},
      {"2,700 fields", WithFields(2700), {431}},
      {"one name 99 times", Repeated + "\r\n", {200, 200}},
  });
}

// What can be decided before the body is, is answered before 100 Continue would be sent, and
// the connection then closes (the client may not send the body at all).
TEST_F(Framing, ExpectationsAreAnsweredBeforeTheBodyWhenTheAnswerIsKnown) {
  const std::string EXPECT = "Expect: 100-continue\r\nContent-Length: 5\r\n";
  Check({
      {"routed, the body sent along", Post(EXPECT, "hello"), {200, 200}},
      {"no such path", "POST /nowhere HTTP/1.1\r\nHost: x\r\n" + EXPECT + "\r\n", {404}},
      {"method not allowed",
       "POST /fixture/nothing HTTP/1.1\r\nHost: x\r\n" + EXPECT + "\r\n",
       {405}},
      {"undecodable path", "POST /fixture/%zz HTTP/1.1\r\nHost: x\r\n" + EXPECT + "\r\n", {400}},
      {"POST /health", "POST /health HTTP/1.1\r\nHost: x\r\n" + EXPECT + "\r\n", {405}},
      // A route's parameter check runs before the body is asked for.
      {"a parameter the route refuses",
       "POST /fixture/checked/bad HTTP/1.1\r\nHost: x\r\n" + EXPECT + "\r\n",
       {400}},
      {"a parameter the route refuses, the body sent along",
       "POST /fixture/checked/bad HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
       {400, 200}},
      {"a parameter the route takes",
       "POST /fixture/checked/good HTTP/1.1\r\nHost: x\r\n" + EXPECT + "\r\nhello",
       {200, 200}},
      {"over the body limit",
       "POST /fixture/echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
       "Content-Length: 9223372036854775807\r\n\r\n",
       {413}},
      {"another expectation", Post("Expect: 200-ok\r\nContent-Length: 5\r\n", "hello"), {417}},
      {"HTTP/1.0 ignores it",
       "POST /fixture/echo HTTP/1.0\r\nExpect: 200-ok\r\nContent-Length: 5\r\n\r\nhello",
       {200}},
      // The metrics listener routes to /metrics only, and answers alike before and after a body.
      {"POST /metrics, waiting",
       "POST /metrics HTTP/1.1\r\nHost: x\r\n" + EXPECT + "\r\n",
       {405},
       true},
      // and reads no body: a request with one is answered from its head, and the connection
      // closed.
      {"POST /metrics, the body sent",
       "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
       {405},
       true},
      {"GET /metrics with a body",
       "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
       {413},
       true},
      {"GET /metrics with a chunked body",
       "GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + HELLO_CHUNKS,
       {413},
       true},
      {"a module's path on the metrics listener",
       "POST /fixture/echo HTTP/1.1\r\nHost: x\r\n" + EXPECT + "\r\n",
       {404},
       true},
  });
}

// Bodies held at once are bounded by --body-budget: past it a new upload is told to come back
// (503, Retry-After) while downloads go on, and once the held body is answered, uploads are
// taken again.
TEST(BodyBudget, UploadsPastTheBudgetAreToldToRetryWhileDownloadsGoOn) {
  THostProcess Host(
      {"--module", ECHO_MODULE, "--body-budget", "100000", "--body-budget-share", "100"});
  TRawConnection Held(Host.Port());
  Held.Send(Post("Content-Length: 60000\r\nConnection: close\r\n", "x"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  TRawConnection Second(Host.Port());
  Second.Send(Post("Content-Length: 60000\r\n", "y"));
  const std::string Refused = Second.ReadUntilClosed(std::chrono::seconds(10));
  EXPECT_EQ(Refused.rfind("HTTP/1.1 503 ", 0), 0u) << Refused;
  EXPECT_NE(Refused.find("Retry-After: "), std::string::npos) << Refused;
  EXPECT_EQ(Curl({Host.Url() + "/fixture/nothing"}).Status, 200);
  TRawConnection TooLarge(Host.Port());
  TooLarge.Send(Post("Content-Length: 100001\r\n"));
  EXPECT_EQ(TooLarge.ReadUntilClosed(std::chrono::seconds(10)).rfind("HTTP/1.1 413 ", 0), 0u);

  Held.Send(std::string(59999, 'x'));
  // Read to the close, which comes once the answer is out and the body given back.
  EXPECT_EQ(Held.ReadUntilClosed(std::chrono::seconds(10)).rfind("HTTP/1.1 200 ", 0), 0u);
  TRawConnection Third(Host.Port());
  Third.Send(Post("Content-Length: 60000\r\nConnection: close\r\n", std::string(60000, 'z')));
  EXPECT_EQ(Third.ReadUntilClosed(std::chrono::seconds(10)).rfind("HTTP/1.1 200 ", 0), 0u);
}

// A body holds the budget as it arrives, not at its announced length: bodies announced from one
// address and never sent, or sent at a trickle within the minimum rate, leave the budget to
// everyone else.
TEST(BodyBudget, AnnouncedBodiesFromOneAddressLeaveTheBudgetToOthers) {
  THostProcess Host({"--module", ECHO_MODULE});
  std::vector<std::unique_ptr<TRawConnection>> Announced;
  for (int I = 0; I < 16; ++I) {
    Announced.push_back(std::make_unique<TRawConnection>(Host.Port(), TRawOptions{0, "127.0.0.2"}));
    Announced.back()->Send(
        Post("Content-Length: 67108864\r\n", std::string(I % 2 ? 1024 : 0, 'a')));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  TRawConnection Other(Host.Port(), TRawOptions{0, "127.0.0.3"});
  Other.Send(Post("Content-Length: 1048576\r\nConnection: close\r\n", std::string(1 << 20, 'b')));
  const std::string Answer = Other.ReadUntilClosed(std::chrono::seconds(10));
  EXPECT_EQ(Answer.rfind("HTTP/1.1 200 ", 0), 0u) << Answer.substr(0, 300);
  for (auto& C : Announced) EXPECT_FALSE(C->Closed());
}

// The bodies from one address hold at most its share of the budget: past it that address is
// told to come back while another is served.
TEST(BodyBudget, OneAddressHoldsNoMoreThanItsShare) {
  THostProcess Host(
      {"--module", ECHO_MODULE, "--body-budget", "1000000", "--body-budget-share", "25"});
  TRawConnection Held(Host.Port(), TRawOptions{0, "127.0.0.2"});
  Held.Send(Post("Content-Length: 200000\r\nConnection: close\r\n", std::string(199999, 'x')));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  TRawConnection Same(Host.Port(), TRawOptions{0, "127.0.0.2"});
  Same.Send(Post("Content-Length: 200000\r\n"));
  const std::string Refused = Same.ReadUntilClosed(std::chrono::seconds(10));
  EXPECT_EQ(Refused.rfind("HTTP/1.1 503 ", 0), 0u) << Refused;
  EXPECT_NE(Refused.find("Retry-After: "), std::string::npos) << Refused;
  TRawConnection Other(Host.Port(), TRawOptions{0, "127.0.0.3"});
  Other.Send(Post("Content-Length: 200000\r\nConnection: close\r\n", std::string(200000, 'y')));
  EXPECT_EQ(Other.ReadUntilClosed(std::chrono::seconds(10)).rfind("HTTP/1.1 200 ", 0), 0u);
  TRawConnection TooLarge(Host.Port(), TRawOptions{0, "127.0.0.4"});
  TooLarge.Send(Post("Content-Length: 250001\r\n"));
  EXPECT_EQ(TooLarge.ReadUntilClosed(std::chrono::seconds(10)).rfind("HTTP/1.1 413 ", 0), 0u);

  Held.Send("x");
  EXPECT_EQ(Held.ReadUntilClosed(std::chrono::seconds(10)).rfind("HTTP/1.1 200 ", 0), 0u);
}

// A body whose next bytes find the budget taken is not read until it comes back, and is then
// served: the host does not refuse an upload it has begun while others finish.
TEST(BodyBudget, ABodyWaitsForTheBudgetAndGoesOnOnceItComesBack) {
  THostProcess Host(
      {"--module", ECHO_MODULE, "--body-budget", "250000", "--body-budget-share", "100"});
  TRawConnection Held(Host.Port(), TRawOptions{0, "127.0.0.2"});
  Held.Send(Post("Content-Length: 150000\r\nConnection: close\r\n", std::string(149999, 'x')));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  TRawConnection Waiting(Host.Port(), TRawOptions{0, "127.0.0.3"});
  Waiting.Send(Post("Content-Length: 150000\r\nConnection: close\r\n", std::string(150000, 'y')));
  EXPECT_EQ(Waiting.ReadSomeFor(1, std::chrono::milliseconds(500)), "");
  Held.Send("x");
  EXPECT_EQ(Held.ReadUntilClosed(std::chrono::seconds(10)).rfind("HTTP/1.1 200 ", 0), 0u);
  const std::string Answer = Waiting.ReadUntilClosed(std::chrono::seconds(10));
  EXPECT_EQ(Answer.rfind("HTTP/1.1 200 ", 0), 0u) << Answer.substr(0, 300);
}

}  // namespace
