// The host's access log: one line per request, in the Combined Log Format that log tools read
// or as one JSON object for log shippers, written to stderr or to a file that SIGHUP reopens
// (so that logrotate can move it away). Request fields are escaped (telemetry/LogText.h) so
// that a client cannot forge lines. The line functions are pure; a `TAccessLog` may be written
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace QuarnelHost {

// One answered request as the access log records it. Empty texts are unknown.
struct TAccessRecord {
  std::string_view Remote;  // "ADDR:PORT" or "[ADDR]:PORT"
  std::string_view Method;
  std::string_view Target;
  unsigned Version = 11;  // HTTP/1.1
  int Status = 0;
  std::uint64_t Bytes = 0;  // answer body bytes sent
  std::string_view Referer;
  std::string_view UserAgent;
  std::chrono::system_clock::time_point Time;  // when the request began
  std::chrono::steady_clock::duration Duration{};
};

enum class TAccessLogFormat { Combined, Json };

// `ADDR - - [18/Dec/2026:23:19:41 +0000] "GET /target HTTP/1.1" 200 123 "referer" "agent"`,
// time in UTC, fields escaped, "-" for what is unknown and for a body of 0 bytes.
std::string CombinedLine(const TAccessRecord& ARecord);
// The same line appended to `AOut`.
void AppendCombinedLine(std::string& AOut, const TAccessRecord& ARecord);

// `{"time":"2026-12-18T23:19:41.123Z","remote":"ADDR","method":...,"target":...,
// "protocol":"HTTP/1.1","status":200,"bytes":123,"duration_ms":1.5,"referer":...,
// "user_agent":...}` on one line, in printable ASCII only: every other character is written as
// \uXXXX (a surrogate pair above U+FFFF), and bytes that are not UTF-8 become U+FFFD.
std::string JsonLine(const TAccessRecord& ARecord);

class TAccessLog {
 public:
  // Writes to stderr when `APath` is empty, else appends to `APath` (created with mode 0640).
  // Throws `std::runtime_error` naming the file when it cannot be opened.
  TAccessLog(std::string APath, TAccessLogFormat AFormat);
  ~TAccessLog();
  TAccessLog(const TAccessLog&) = delete;
  TAccessLog& operator=(const TAccessLog&) = delete;

  // Appends the record's line, with its newline, to `AOut`: the caller gathers the lines of
  // several requests and writes them with `WriteLines`.
  void AppendLine(std::string& AOut, const TAccessRecord& ARecord) const;
  // Writes whole lines at once; a failed write is dropped (the requests are answered already).
  void WriteLines(std::string_view ALines);

  // Opens the path anew and writes there from now on, after the file was moved away. When it
  // cannot be opened, the log goes on into the old file and the error is logged. Nothing to do
  // for stderr.
  void Reopen();

  const std::string& Path() const { return FPath; }

 private:
  const std::string FPath;
  const TAccessLogFormat FFormat;
  std::mutex FLock;
  int FHandle = 2;  // stderr, or the open file
};

}  // namespace QuarnelHost
