/*
 * Checks the log lines as exact text and the queued writer against a real pipe. The line tests
 * start from one sample record and change the fields they are about; the combined form is compared
 * byte for byte, the JSON form both parsed and raw. The pipe test fills the queue while nobody
 * reads, notes the drop count, then starts a reader and lets the log be destroyed. Adding the
 * lines read to the lines dropped must then give the number handed over.
 */
#include "telemetry/AccessLog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "rtl/TestFiles.h"
#include "telemetry/Metrics.h"

namespace QuarnelHost {
namespace {

using namespace std::chrono;

// The target holds a quote and a newline to exercise escaping, Referer stays empty to show how an
// unknown field is written, and the 67 ms and 1500 µs show up in the JSON form alone.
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
  // Without a method the whole request field becomes "-", so neither the target nor version 10
  // appears.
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
  // The steps add up: the same second twice, then 03:04:06, then 24 h less 3725 s (1:02:05) later,
  // which is 02:02:01 on the next day. A date or time kept from an earlier line would show here.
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
  // The raw newline must leave the line as an escape and come back as a newline when parsed.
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
  // U+1F600 less 0x10000 is 0xF600, whose upper and lower ten bits give d83d and de00. Among the
  // invalid texts, a sequence cut short yields one U+FFFD for its two bytes, while the overlong
  // form and the encoded surrogate yield one per byte.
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

// `ACount` lines of 100 bytes, "line N" padded, numbered from `AFirst`.
std::string NumberedLines(int AFirst, int ACount) {
  std::string Lines;
  for (int N = AFirst; N < AFirst + ACount; ++N) {
    std::string Line = "line " + std::to_string(N) + " ";
    // 99 bytes and the newline make 100, so byte limits convert directly into line counts.
    Line.resize(99, 'p');
    Lines += Line + '\n';
  }
  return Lines;
}

// A reader that has stopped reading fills the pipe and then the queue: a hand-over never
// waits, what finds no room is dropped in whole batches and counted, and once the reader is
// back the log writes everything it took, in order, before it ends.
TEST(TAccessLog, DropsWhatFindsNoRoomAndWritesTheRestBeforeItEnds) {
  rtl::testing::TTempDir Dir;
  const std::string Pipe = Dir.File("log");
  ASSERT_EQ(mkfifo(Pipe.c_str(), 0600), 0);
  // The read end is opened first, and nonblocking, so that this open does not wait for a writer
  // and the log's open for writing finds a reader.
  const int Reader = open(Pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(Reader, 0);
  ASSERT_GE(fcntl(Reader, F_SETPIPE_SZ, 4096), 0);
  constexpr int BATCHES = 100, LINES = 10;  // 100 KB, against 4 KiB of pipe and 16 KiB of queue
  TMetrics Metrics;
  std::uint64_t Dropped = 0;
  std::string Read;
  // Declared outside the block because it must outlive the log: the log's destructor waits until
  // its lines are written, which needs this thread reading.
  std::thread Drain;
  {
    TAccessLog Log(Pipe, TAccessLogFormat::Combined, &Metrics, 16 * 1024);
    for (int B = 0; B < BATCHES; ++B) Log.HandOver(NumberedLines(B * LINES, LINES));
    Dropped = Log.Dropped();
    // At most 20480 / 100 = 204 lines fit in pipe and queue together; one batch of slack leaves at
    // least 1000 - 204 - 10 = 786 dropped.
    EXPECT_GE(Dropped, BATCHES * LINES - (4096 + 16 * 1024) / 100 - LINES);
    EXPECT_EQ(Dropped % LINES, 0u) << "a batch is taken or dropped whole";
    Drain = std::thread([&] {
      char Buffer[4096];
      for (;;) {
        pollfd Poll{Reader, POLLIN, 0};
        poll(&Poll, 1, 100);
        // An empty pipe gives -1 while the log holds it open, and the loop polls again; 0 means no
        // writer is left.
        const ssize_t Got = read(Reader, Buffer, sizeof Buffer);
        if (Got == 0) return;  // the log has closed its end
        if (Got > 0) Read.append(Buffer, static_cast<std::size_t>(Got));
      }
    });
  }
  Drain.join();
  close(Reader);

  std::istringstream Lines(Read);
  std::string Line;
  int Written = 0, Last = -1;
  while (std::getline(Lines, Line)) {
    ASSERT_EQ(Line.size(), 99u) << Line;
    // Skips "line "; stoi stops at the space before the padding.
    const int N = std::stoi(Line.substr(5));
    EXPECT_GT(N, Last) << "in order";
    Last = N;
    ++Written;
  }
  EXPECT_EQ(Written + Dropped, std::uint64_t{BATCHES * LINES});
  // The newline in the search text keeps a count such as 790 from matching a longer number.
  EXPECT_NE(Metrics.Text().find("quarnel_access_log_dropped_lines_total " +
                                std::to_string(Dropped) + "\n"),
            std::string::npos)
      << Metrics.Text();
}

}  // namespace
}  // namespace QuarnelHost
