#include "telemetry/AccessLog.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace QuarnelHost {
namespace {

using namespace std::chrono;

TAccessRecord Sample() {
  TAccessRecord R;
  R.Remote = "[::1]:5000";
  R.Method = "GET";
  R.Target = "/a\"b\n";
  R.Status = 200;
  R.Bytes = 12;
  R.UserAgent = "curl/8";
  R.Time = sys_days{year{2026} / 12 / 8} + hours{3} + minutes{4} + seconds{5} + milliseconds{67};
  R.Duration = microseconds(1500);
  return R;
}

TEST(CombinedLine, IsTheCombinedLogFormatWithEscapedFields) {
  EXPECT_EQ(CombinedLine(Sample()),
            "::1 - - [08/Dec/2026:03:04:05 +0000] \"GET /a\\x22b\\x0A HTTP/1.1\" 200 12 \"-\" "
            "\"curl/8\"");
  TAccessRecord Unparsed = Sample();  // a request refused before its line was read
  Unparsed.Remote = "127.0.0.1:80";
  Unparsed.Method = "";
  Unparsed.Version = 10;
  Unparsed.Status = 400;
  Unparsed.Bytes = 0;
  Unparsed.Referer = "http://a.example/\"";
  EXPECT_EQ(CombinedLine(Unparsed),
            "127.0.0.1 - - [08/Dec/2026:03:04:05 +0000] \"-\" 400 - \"http://a.example/\\x22\" "
            "\"curl/8\"");
}

TEST(CombinedLine, FollowsTheClockAcrossSecondsAndAppends) {
  TAccessRecord R = Sample();
  std::string Lines;
  for (auto Step : {seconds{0}, seconds{0}, seconds{1}, hours{24} - seconds{3725}}) {
    R.Time += Step;
    AppendCombinedLine(Lines, R);
    Lines += '\n';
  }
  EXPECT_EQ(Lines,
            "::1 - - [08/Dec/2026:03:04:05 +0000] \"GET /a\\x22b\\x0A HTTP/1.1\" 200 12 \"-\" "
            "\"curl/8\"\n"
            "::1 - - [08/Dec/2026:03:04:05 +0000] \"GET /a\\x22b\\x0A HTTP/1.1\" 200 12 \"-\" "
            "\"curl/8\"\n"
            "::1 - - [08/Dec/2026:03:04:06 +0000] \"GET /a\\x22b\\x0A HTTP/1.1\" 200 12 \"-\" "
            "\"curl/8\"\n"
            "::1 - - [09/Dec/2026:02:02:01 +0000] \"GET /a\\x22b\\x0A HTTP/1.1\" 200 12 \"-\" "
            "\"curl/8\"\n");
}

TEST(JsonLine, IsOneObjectOnOneLineWithEveryField) {
  TAccessRecord R = Sample();
  R.Target = "/\xff\n";
  const std::string Line = JsonLine(R);
  EXPECT_EQ(Line.find('\n'), std::string::npos);
  nlohmann::json J = nlohmann::json::parse(Line);
  EXPECT_EQ(J["time"], "2026-12-08T03:04:05.067Z");
  EXPECT_EQ(J["remote"], "::1");
  EXPECT_EQ(J["method"], "GET");
  EXPECT_EQ(J["target"], "/\xEF\xBF\xBD\n");  // not UTF-8: U+FFFD
  EXPECT_EQ(J["protocol"], "HTTP/1.1");
  EXPECT_EQ(J["status"], 200);
  EXPECT_EQ(J["bytes"], 12);
  EXPECT_EQ(J["duration_ms"], 1.5);
  EXPECT_TRUE(J["referer"].is_null());
  EXPECT_EQ(J["user_agent"], "curl/8");
}

}  // namespace
}  // namespace QuarnelHost
