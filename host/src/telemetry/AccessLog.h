// The host's access log: one line per request, in the Combined Log Format that log tools read
// or as one JSON object for log shippers, written to stderr or to a file that SIGHUP reopens
// (so that logrotate can move it away). Request fields are escaped (telemetry/LogText.h) so
// that a client cannot forge lines. The line functions are pure. A `TAccessLog` owns a writer
// thread and a bounded queue in front of it, so that a log that stalls never holds a request;
// any thread may hand it lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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

class TMetrics;

class TAccessLog {
 public:
  // Bytes of lines queued or being written at most: about 20000 lines of the usual length.
  static constexpr std::size_t QUEUE_BYTES = 4 * 1024 * 1024;

  // Writes to stderr when `APath` is empty, else appends to `APath` (created with mode 0640),
  // and starts the writer. Dropped lines are counted in `AMetrics` when it is not null; it
  // must outlive the log. Throws `rtl::Exception` naming the file when it cannot be opened.
  TAccessLog(std::string APath, TAccessLogFormat AFormat, TMetrics* AMetrics = nullptr,
             std::size_t AQueueBytes = QUEUE_BYTES);
  // Writes every line handed over before, however long the log takes, then ends the writer.
  ~TAccessLog();
  TAccessLog(const TAccessLog&) = delete;
  TAccessLog& operator=(const TAccessLog&) = delete;

  // Appends the record's line, with its newline, to `AOut`: the caller gathers the lines of
  // several requests and hands them over with `HandOver`.
  void AppendLine(std::string& AOut, const TAccessRecord& ARecord) const;
  // Queues whole lines for the writer and returns at once, without waiting on the log. When
  // the queue has no room for all of them they are dropped, counted and warned of (at most
  // every 10 s), as are lines the log refuses; the requests are answered already.
  void HandOver(std::string_view ALines);

  // Has the writer open the path anew and write there from now on, after the file was moved
  // away; returns at once. When it cannot be opened, the log goes on into the old file and the
  // error is logged. Nothing to do for stderr.
  void Reopen();

  const std::string& Path() const { return FPath; }
  // The lines dropped so far.
  std::uint64_t Dropped() const;

 private:
  using TClock = std::chrono::steady_clock;

  // The writer thread's loop: takes what is queued, writes it, until the log is destroyed.
  void Write();
  // Writes `ALines` to the open file or stderr; what a failed write leaves is dropped.
  void WriteOut(std::string_view ALines);
  // Opens the path anew (on the writer thread).
  void OpenAgain();
  // `ALines` lines were dropped.
  void CountDropped(std::uint64_t ALines);
  // Logs how many lines were dropped since the last warning, if any, unless one went out less
  // than the interval ago or `AForce`.
  void WarnOfDrops(bool AForce);

  const std::string FPath;
  const TAccessLogFormat FFormat;
  TMetrics* const FMetrics;
  const std::size_t FQueueBytes;
  int FHandle = 2;     // stderr, or the open file; only the writer touches it while it runs
  bool FPipe = false;  // the log is a pipe or a socket, where a long write may be split

  mutable std::mutex FLock;  // of everything below
  std::condition_variable FWake;
  std::string FQueued;          // lines handed over and not yet taken by the writer
  std::size_t FHeld = 0;        // bytes queued or being written
  bool FReopen = false;         // SIGHUP asked for the file to be opened anew
  bool FStopping = false;       // the log is being destroyed
  bool FWriterWaits = false;    // the writer waits for lines and must be woken for them
  std::uint64_t FDropped = 0;   // lines dropped in all
  std::uint64_t FUnwarned = 0;  // of them, lines no warning has told of yet
  TClock::time_point FNextWarning{};
  std::thread FWriter;  // last: starts once everything above is set up
};

}  // namespace QuarnelHost
