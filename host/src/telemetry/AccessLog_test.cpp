#include "telemetry/AccessLog.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Terminals act on C1 controls and bidirectional marks as they do on ESC, and JSON viewers
// break lines at U+2028, so the JSON line holds nothing but printable ASCII.
TEST(JsonLine, EscapesEveryCharacterOutsideAscii) {
  const struct {
    const char* Name;
    std::string Text;
    std::string Written;  // between the quotes of the field
  } CASES[] = {
      {"control sequence introducer (C1)", "\xC2\x9Bm", "\\u009bm"},
      {"next line (C1)", "a\xC2\x85z", "a\\u0085z"},
      {"right-to-left override", "x\xE2\x80\xAEgpj.exe", "x\\u202egpj.exe"},
      {"left-to-right isolate", "\xE2\x81\xA6", "\\u2066"},
      {"line separator", "\xE2\x80\xA8", "\\u2028"},
      {"letter outside ASCII", "caf\xC3\xA9", "caf\\u00e9"},
      {"above the BMP, as a surrogate pair", "\xF0\x9F\x98\x80", "\\ud83d\\ude00"},
      {"DEL", "\x7F", "\\u007f"},
      {"invalid UTF-8: a lone continuation byte", "\x80", "\\ufffd"},
      {"invalid UTF-8: a sequence cut short", "a\xE2\x80z", "a\\ufffdz"},
      {"invalid UTF-8: an overlong form", "\xC0\xAF", "\\ufffd\\ufffd"},
      {"invalid UTF-8: an encoded surrogate", "\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},
  };
  for (const auto& Case : CASES) {
    TAccessRecord R = Sample();
    R.Target = Case.Text;
    R.Referer = Case.Text;
    R.UserAgent = Case.Text;
    const std::string Line = JsonLine(R);
    for (const char* Field : {"target", "referer", "user_agent"})
      EXPECT_NE(Line.find("\"" + std::string(Field) + "\":\"" + Case.Written + "\""),
                std::string::npos)
          << Case.Name << ": " << Line;
    EXPECT_TRUE(std::all_of(Line.begin(), Line.end(), [](char C) { return C >= 0x20 && C < 0x7F; }))
        << Case.Name << ": " << Line;
  }
}

}  // namespace
}  // namespace QuarnelHost
