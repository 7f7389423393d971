// How the host frames requests on one connection, from raw bytes: each case is sent on a fresh
// connection followed by a probe request that asks to close, and the answers that come back
// are read in order. A case that must close the connection gets no answer to its probe; one
// whose body would be taken as the next request shows up as an extra answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/HostProcess.h"

namespace {

using namespace QuarnelHost::testing;
using namespace rtl::testing;

const std::string ECHO_MODULE = FixtureModule("echo");

const std::string PROBE =
    "GET /fixture/nothing HTTP/1.1\r\nHost: probe\r\nConnection: close\r\n\r\n";

// The status of each answer in `AText`, interim ones (100) included, read by their framing.
std::vector<int> Statuses(const std::string& AText) {
  std::vector<int> Result;
  std::size_t At = 0;
  while (AText.compare(At, 5, "HTTP/") == 0) {
    std::size_t End = AText.find("\r\n\r\n", At);
    if (End == std::string::npos) break;
    const std::string Head = AText.substr(At, End - At);
    Result.push_back(std::stoi(Head.substr(Head.find(' ') + 1, 3)));
    std::size_t Length = 0;
    for (const char* Name : {"\r\nContent-Length: ", "\r\ncontent-length: "})
      if (std::size_t L = Head.find(Name); L != std::string::npos)
        Length = std::stoul(Head.substr(L + std::string(Name).size()));
    At = End + 4 + Length;
  }
  if (At < AText.size()) Result.push_back(-1);  // bytes that are not an answer
  return Result;
}

std::string Post(const std::string& AFields, const std::string& ABody = "") {
  return "POST /fixture/echo HTTP/1.1\r\nHost: x\r\n" + AFields + "\r\n" + ABody;
}

struct TFramingCase {
  const char* Name;
  std::string Request;
  std::vector<int> Statuses;  // every answer in order; the probe's 200 last when it is served
};

class Framing : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    Host = new THostProcess({"--module", ECHO_MODULE, "--max-body", "9223372036854775807"});
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(Host->Stop(), 0) << Host->Log();
    delete Host;
  }
  static void Check(const std::vector<TFramingCase>& ACases) {
    for (const TFramingCase& Case : ACases) {
      TRawConnection C(Host->Port());
      C.Send(Case.Request + PROBE);
      const std::string Answers = C.ReadUntilClosed(std::chrono::seconds(10));
      EXPECT_TRUE(C.Closed()) << Case.Name;
      EXPECT_EQ(Statuses(Answers), Case.Statuses) << Case.Name << "\n" << Answers.substr(0, 400);
    }
  }
  static inline THostProcess* Host = nullptr;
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

}  // namespace
