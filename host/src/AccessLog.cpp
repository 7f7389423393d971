// The access log.
#include "AccessLog.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "rtl/SysUtils.h"

namespace QuarnelHost {

namespace {

constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// gmtime_r fills a buffer of the caller's, so threads formatting lines at once share no static tm.
// Fractions of a second are lost here; JsonLine takes them from ATime itself.
std::tm UtcTime(std::chrono::system_clock::time_point ATime) {
  std::time_t Seconds = std::chrono::system_clock::to_time_t(ATime);
  std::tm Utc{};
  gmtime_r(&Seconds, &Utc);
  return Utc;
}

// The address of "ADDR:PORT" or "[ADDR]:PORT".
std::string_view AddressOf(std::string_view ARemote) {
  // The last colon is the port's, as an IPv6 address has colons of its own: "[::1]:8080" is cut to
  // "[::1]", then to "::1". The result is a view into ARemote's text and must not outlive it.
  std::size_t Colon = ARemote.rfind(':');
  if (Colon == std::string_view::npos) return ARemote;
  std::string_view Address = ARemote.substr(0, Colon);
  if (Address.size() >= 2 && Address.front() == '[' && Address.back() == ']')
    Address = Address.substr(1, Address.size() - 2);
  return Address;
}

std::string OrDash(std::string_view AText) {
  return AText.empty() ? std::string("-") : EscapeForLog(AText);
}

std::string Protocol(unsigned AVersion) {
  return fmt::format("HTTP/{}.{}", AVersion / 10, AVersion % 10);
}

// An existing log is extended, not truncated. On failure the result is negative and errno holds
// the reason, which both callers report.
int OpenLog(const std::string& APath) {
  return ::open(APath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
}

}  // namespace

std::string EscapeForLog(std::string_view AText) {
  std::string Out;
  Out.reserve(AText.size());
  for (char C : AText) {
    // Where char is signed, 0xFF would be negative and pass for a control character. The backslash
    // is escaped as well, so that a client's literal \x0A stays distinct from an escaped line
    // feed.
    auto Byte = static_cast<unsigned char>(C);
    if (Byte < 0x20 || Byte >= 0x7F || C == '"' || C == '\\')
      Out += fmt::format("\\x{:02X}", Byte);
    else
      Out += C;
  }
  return Out;
}

std::string CombinedLine(const TAccessRecord& ARecord) {
  const std::tm T = UtcTime(ARecord.Time);
  std::string Request = ARecord.Method.empty()
                            ? std::string("-")
                            : EscapeForLog(ARecord.Method) + " " + EscapeForLog(ARecord.Target) +
                                  " " + Protocol(ARecord.Version);
  return fmt::format("{} - - [{:02}/{}/{:04}:{:02}:{:02}:{:02} +0000] \"{}\" {} {} \"{}\" \"{}\"",
                     OrDash(AddressOf(ARecord.Remote)), T.tm_mday, MONTHS[T.tm_mon],
                     T.tm_year + 1900, T.tm_hour, T.tm_min, T.tm_sec, Request, ARecord.Status,
                     ARecord.Bytes == 0 ? std::string("-") : std::to_string(ARecord.Bytes),
                     OrDash(ARecord.Referer), OrDash(ARecord.UserAgent));
}

std::string JsonLine(const TAccessRecord& ARecord) {
  const std::tm T = UtcTime(ARecord.Time);
  auto Millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(ARecord.Time.time_since_epoch()) % 1000;
  // Empty text becomes null. EscapeForLog is not needed here, since dump escapes quotes and
  // control characters itself.
  auto Text = [](std::string_view AText) -> nlohmann::json {
    return AText.empty() ? nlohmann::json(nullptr) : nlohmann::json(std::string(AText));
  };
  // The duration keeps three decimals: 1,234,567 ns is 1.234567 ms, which times 1000 rounds to
  // 1235 and is logged as 1.235.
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
  // Indent -1 keeps the object on one line; the replace handler turns invalid UTF-8 into U+FFFD
  // where dump would otherwise throw.
  return Line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TAccessLog::TAccessLog(std::string APath, TAccessLogFormat AFormat)
    : FPath(std::move(APath)), FFormat(AFormat) {
  if (FPath.empty()) return;
  FHandle = OpenLog(FPath);
  if (FHandle < 0)
    throw std::runtime_error("cannot open the access log " + FPath + ": " +
                             rtl::SysErrorMessage(errno));
}

TAccessLog::~TAccessLog() {
  if (FHandle != 2) ::close(FHandle);
}

void TAccessLog::Write(const TAccessRecord& ARecord) {
  // The line is built before the lock is taken, so threads wait for one another only during the
  // write.
  std::string Line = FFormat == TAccessLogFormat::Json ? JsonLine(ARecord) : CombinedLine(ARecord);
  Line += '\n';
  std::lock_guard Guard(FLock);
  // One write per line: O_APPEND keeps each line whole even beside another writer.
  for (std::size_t Done = 0; Done < Line.size();) {
    // A short write resumes where it stopped: with 60 of 100 bytes taken, the next call offers the
    // other 40. Any failure but EINTR drops the rest of the line silently.
    ssize_t Wrote = ::write(FHandle, Line.data() + Done, Line.size() - Done);
    if (Wrote < 0 && errno == EINTR) continue;
    if (Wrote <= 0) return;
    Done += static_cast<std::size_t>(Wrote);
  }
}

void TAccessLog::Reopen() {
  if (FPath.empty()) return;
  // Opening comes before closing, so a failure leaves the old descriptor in use.
  int Handle = OpenLog(FPath);
  if (Handle < 0) {
    spdlog::error("cannot reopen the access log {}: {}; logging on into the old file", FPath,
                  rtl::SysErrorMessage(errno));
    return;
  }
  // The lock keeps the swap from falling between the partial writes of one line, and Write from
  // using a closed descriptor.
  std::lock_guard Guard(FLock);
  ::close(FHandle);
  FHandle = Handle;
  spdlog::info("reopened the access log {}", FPath);
}

}  // namespace QuarnelHost
