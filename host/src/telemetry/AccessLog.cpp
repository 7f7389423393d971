// The access log.
#include "telemetry/AccessLog.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <pthread.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>
#include <utility>

#include "rtl/SysUtils.h"
#include "telemetry/LogText.h"
#include "telemetry/Metrics.h"

namespace QuarnelHost {

namespace {

constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::tm UtcTime(std::chrono::system_clock::time_point ATime) {
  std::time_t Seconds = std::chrono::system_clock::to_time_t(ATime);
  std::tm Utc{};
  gmtime_r(&Seconds, &Utc);
  return Utc;
}

// The address of "ADDR:PORT" or "[ADDR]:PORT".
std::string_view AddressOf(std::string_view ARemote) {
  std::size_t Colon = ARemote.rfind(':');
  if (Colon == std::string_view::npos) return ARemote;
  std::string_view Address = ARemote.substr(0, Colon);
  if (Address.size() >= 2 && Address.front() == '[' && Address.back() == ']')
    Address = Address.substr(1, Address.size() - 2);
  return Address;
}

std::string Protocol(unsigned AVersion) {
  return fmt::format("HTTP/{}.{}", AVersion / 10, AVersion % 10);
}

constexpr std::chrono::seconds WARNING_INTERVAL{10};
// How long the writer lets lines gather after a write before it takes the next ones.
constexpr std::chrono::milliseconds GATHER{1};

int OpenLog(const std::string& APath) {
  return ::open(APath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
}

bool IsPipe(int AHandle) {
  struct stat Status {};
  return ::fstat(AHandle, &Status) == 0 && (S_ISFIFO(Status.st_mode) || S_ISSOCK(Status.st_mode));
}

// Writes all of `AData`; false when the log refused it.
bool WriteAll(int AHandle, std::string_view AData) {
  for (std::size_t Done = 0; Done < AData.size();) {
    ssize_t Wrote = ::write(AHandle, AData.data() + Done, AData.size() - Done);
    if (Wrote < 0 && errno == EINTR) continue;
    if (Wrote <= 0) return false;
    Done += static_cast<std::size_t>(Wrote);
  }
  return true;
}

std::uint64_t LineCount(std::string_view ALines) {
  return static_cast<std::uint64_t>(std::count(ALines.begin(), ALines.end(), '\n'));
}

}  // namespace

namespace {

// "[08/Dec/2026:03:04:05 +0000]" of a second, kept per thread: one second's requests share it.
std::string_view CombinedTime(std::chrono::system_clock::time_point ATime) {
  thread_local std::time_t Second = -1;
  thread_local char Text[40];
  thread_local std::size_t Length = 0;
  const std::time_t Now = std::chrono::system_clock::to_time_t(ATime);
  if (Now != Second) {
    const std::tm T = UtcTime(ATime);
    Length =
        fmt::format_to_n(Text, sizeof Text, "[{:02}/{}/{:04}:{:02}:{:02}:{:02} +0000]", T.tm_mday,
                         MONTHS[T.tm_mon], T.tm_year + 1900, T.tm_hour, T.tm_min, T.tm_sec)
            .size;
    Second = Now;
  }
  return {Text, Length};
}

}  // namespace

void AppendCombinedLine(std::string& AOut, const TAccessRecord& ARecord) {
  const std::string_view Remote = AddressOf(ARecord.Remote);
  const std::string_view Time = CombinedTime(ARecord.Time);
  // The line is written into room made at once for the longest it can be, the rest given back.
  const std::size_t Start = AOut.size();
  AOut.resize(Start + Time.size() + 96 +
              MOST_ESCAPED * (Remote.size() + ARecord.Method.size() + ARecord.Target.size() +
                              ARecord.Referer.size() + ARecord.UserAgent.size()));
  char* P = AOut.data() + Start;
  auto Put = [&](std::string_view AText) { P = std::copy(AText.begin(), AText.end(), P); };
  auto PutOrDash = [&](std::string_view AText) {
    if (AText.empty())
      *P++ = '-';
    else
      P = PutEscapedForLog(P, AText);
  };
  auto PutNumber = [&](auto AValue) { P = std::to_chars(P, P + 24, AValue).ptr; };
  PutOrDash(Remote);
  Put(" - - ");
  Put(Time);
  Put(" \"");
  if (ARecord.Method.empty()) {
    *P++ = '-';
  } else {
    P = PutEscapedForLog(P, ARecord.Method);
    *P++ = ' ';
    P = PutEscapedForLog(P, ARecord.Target);
    Put(" HTTP/");
    *P++ = static_cast<char>('0' + ARecord.Version / 10 % 10);
    *P++ = '.';
    *P++ = static_cast<char>('0' + ARecord.Version % 10);
  }
  Put("\" ");
  PutNumber(ARecord.Status);
  *P++ = ' ';
  if (ARecord.Bytes == 0)
    *P++ = '-';
  else
    PutNumber(ARecord.Bytes);
  Put(" \"");
  PutOrDash(ARecord.Referer);
  Put("\" \"");
  PutOrDash(ARecord.UserAgent);
  *P++ = '"';
  AOut.resize(static_cast<std::size_t>(P - AOut.data()));
}

std::string CombinedLine(const TAccessRecord& ARecord) {
  std::string Line;
  AppendCombinedLine(Line, ARecord);
  return Line;
}

std::string JsonLine(const TAccessRecord& ARecord) {
  const std::tm T = UtcTime(ARecord.Time);
  auto Millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(ARecord.Time.time_since_epoch()) % 1000;
  auto Text = [](std::string_view AText) -> nlohmann::json {
    return AText.empty() ? nlohmann::json(nullptr) : nlohmann::json(std::string(AText));
  };
  nlohmann::ordered_json Line = {
      {"time",
       fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", T.tm_year + 1900, T.tm_mon + 1,
                   T.tm_mday, T.tm_hour, T.tm_min, T.tm_sec, static_cast<int>(Millis.count()))},
      {"remote", std::string(AddressOf(ARecord.Remote))},
      {"method", Text(ARecord.Method)},
      {"target", Text(ARecord.Target)},
      {"protocol", Protocol(ARecord.Version)},
      {"status", ARecord.Status},
      {"bytes", ARecord.Bytes},
      {"duration_ms",
       std::round(std::chrono::duration<double, std::milli>(ARecord.Duration).count() * 1000) /
           1000},
      {"referer", Text(ARecord.Referer)},
      {"user_agent", Text(ARecord.UserAgent)},
  };
  // Every character outside ASCII as \uXXXX: C1 controls, bidirectional marks and line
  // separators act on terminals and viewers as raw control bytes do.
  return Line.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

TAccessLog::TAccessLog(std::string APath, TAccessLogFormat AFormat, TMetrics* AMetrics,
                       std::size_t AQueueBytes)
    : FPath(std::move(APath)), FFormat(AFormat), FMetrics(AMetrics), FQueueBytes(AQueueBytes) {
  if (!FPath.empty()) {
    FHandle = OpenLog(FPath);
    if (FHandle < 0)
      throw rtl::Exception("cannot open the access log " + FPath + ": " +
                           rtl::SysErrorMessage(errno));
  }
  FPipe = IsPipe(FHandle);
  FWriter = std::thread([this] { Write(); });
  pthread_setname_np(FWriter.native_handle(), "access-log");
}

TAccessLog::~TAccessLog() {
  {
    std::lock_guard Guard(FLock);
    FStopping = true;
  }
  FWake.notify_one();
  FWriter.join();
  WarnOfDrops(true);
  if (FHandle != 2) ::close(FHandle);
}

void TAccessLog::AppendLine(std::string& AOut, const TAccessRecord& ARecord) const {
  if (FFormat == TAccessLogFormat::Json)
    AOut += JsonLine(ARecord);
  else
    AppendCombinedLine(AOut, ARecord);
  AOut += '\n';
}

void TAccessLog::HandOver(std::string_view ALines) {
  if (ALines.empty()) return;
  {
    std::lock_guard Guard(FLock);
    if (ALines.size() <= FQueueBytes - FHeld) {
      FQueued += ALines;
      FHeld += ALines.size();
      // A writer that is not waiting takes these on its next turn without being woken.
      if (FWriterWaits) FWake.notify_one();
      return;
    }
  }
  CountDropped(LineCount(ALines));
  // A serving thread tells of it only where the log is a file: a warning to stderr waits
  // when stderr is the log that is full, so there the writer tells once it is through.
  if (!FPath.empty()) WarnOfDrops(false);
}

void TAccessLog::Reopen() {
  if (FPath.empty()) return;
  {
    std::lock_guard Guard(FLock);
    FReopen = true;
  }
  FWake.notify_one();
}

std::uint64_t TAccessLog::Dropped() const {
  std::lock_guard Guard(FLock);
  return FDropped;
}

void TAccessLog::Write() {
  std::string Lines;
  std::unique_lock Lock(FLock);
  for (;;) {
    // Woken at least once per warning interval, to tell of lines dropped since the last turn.
    FWriterWaits = true;
    FWake.wait_for(Lock, WARNING_INTERVAL,
                   [this] { return !FQueued.empty() || FReopen || FStopping; });
    FWriterWaits = false;
    if (FStopping && FQueued.empty()) return;
    const bool Reopen = std::exchange(FReopen, false);
    Lines.swap(FQueued);
    Lock.unlock();
    if (Reopen) OpenAgain();
    WriteOut(Lines);
    WarnOfDrops(false);
    // Under load the loops hand lines over a few at a time: a pause lets the next write take
    // what they hand over meanwhile, with no wake-up for each hand-over.
    std::this_thread::sleep_for(GATHER);
    Lock.lock();
    FHeld -= Lines.size();
    Lines.clear();
  }
}

void TAccessLog::WriteOut(std::string_view ALines) {
  while (!ALines.empty()) {
    // To a file in one write: O_APPEND keeps the lines whole even beside another writer. Only
    // a write of at most PIPE_BUF bytes to a pipe is never split around another writer's (the
    // host's messages share stderr), so lines go in such pieces there.
    std::size_t Piece = ALines.size();
    if (FPipe && Piece > PIPE_BUF) {
      std::size_t End = ALines.rfind('\n', PIPE_BUF - 1);
      if (End == std::string_view::npos) End = ALines.find('\n');
      Piece = End == std::string_view::npos ? ALines.size() : End + 1;
    }
    if (!WriteAll(FHandle, ALines.substr(0, Piece))) return CountDropped(LineCount(ALines));
    ALines.remove_prefix(Piece);
  }
}

void TAccessLog::OpenAgain() {
  const int Handle = OpenLog(FPath);
  if (Handle < 0) {
    spdlog::error("cannot reopen the access log {}: {}; logging on into the old file", FPath,
                  rtl::SysErrorMessage(errno));
    return;
  }
  ::close(FHandle);
  FHandle = Handle;
  FPipe = IsPipe(FHandle);
  spdlog::info("reopened the access log {}", FPath);
}

void TAccessLog::CountDropped(std::uint64_t ALines) {
  {
    std::lock_guard Guard(FLock);
    FDropped += ALines;
    FUnwarned += ALines;
  }
  if (FMetrics) FMetrics->AccessLinesDropped(ALines);
}

void TAccessLog::WarnOfDrops(bool AForce) {
  std::uint64_t Lines = 0, Total = 0;
  {
    std::lock_guard Guard(FLock);
    const TClock::time_point Now = TClock::now();
    if (FUnwarned == 0 || (!AForce && Now < FNextWarning)) return;
    Lines = std::exchange(FUnwarned, 0);
    Total = FDropped;
    FNextWarning = Now + WARNING_INTERVAL;
  }
  spdlog::warn("dropped {} access log lines ({} in all) that {} did not take in time", Lines, Total,
               FPath.empty() ? "stderr" : FPath);
}

}  // namespace QuarnelHost
