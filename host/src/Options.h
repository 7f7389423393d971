// The host's command line: what to listen on, how many threads, the body limit, how answers are
// cached and shared across origins, which modules to load, or one of the one-shot actions
// (--describe, --help, --version).
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hostapi/ResourceAPI.h"
#include "rtl/SysUtils.h"
#include "telemetry/AccessLog.h"

namespace QuarnelHost {

inline constexpr std::uint64_t DEFAULT_MAX_BODY = 64ull * 1024 * 1024;
// The largest body a stream can hold.
inline constexpr std::uint64_t MAX_MAX_BODY = INT64_MAX;

struct TOptions {
  std::string ListenAddress = "127.0.0.1";
  std::uint16_t ListenPort = 8080;
  unsigned Threads = 1;                       // I/O threads, one event loop each
  unsigned SaveThreads = 64;                  // the pool for endpoints that may wait on the disk
  std::uint64_t MaxBody = DEFAULT_MAX_BODY;   // largest request body accepted, in bytes
  std::optional<std::size_t> MaxConnections;  // default: what the descriptor limit allows
  Host::TFormLimits FormLimits;               // what a multipart/form-data body may hold
  std::vector<std::string> Modules;           // in load order
  std::string CacheControl = "no-cache";      // on file answers; empty for none
  std::vector<std::string> CorsOrigins;       // origins whose pages may call the host, or "*"
  unsigned StopDelay = 0;                     // seconds from a stop signal to the listener's close
  bool Metrics = false;                       // --metrics-listen given
  std::string MetricsAddress;
  std::uint16_t MetricsPort = 0;
  std::string AccessLog;  // the access log's file; empty for stderr
  TAccessLogFormat AccessLogFormat = TAccessLogFormat::Combined;
  std::size_t MaxHeaderFields = 100;           // fields in one request header
  std::size_t MaxConnectionsPerAddress = 256;  // from one client address; 0: no cap
  std::uint64_t BodyBudget = 1ull << 30;       // bytes of request bodies held at once
  std::uint64_t MinBodyRate = 1024;            // bytes a second a body must average; 0: off
  unsigned BodyRateWindow = 30;                // seconds over which the rate is averaged
  unsigned StopDeadline = 10;                  // seconds a stop waits for bodies still arriving
  std::optional<std::string> Describe;         // the module to describe instead of serving
  bool Help = false;
  bool Version = false;
};

// The command line was not understood; the message says what to fix.
class EUsageError : public rtl::Exception {
 public:
  using rtl::Exception::Exception;
};

// The number `AText` of the option `AOption` ("threads"), from `AMin` to `AMax`. Throws
// `EUsageError` for anything else, a sign included (the library's unsigned conversions accept
// "-1").
template <class T>
T ParseNumber(const std::string& AText, const char* AOption, T AMin, T AMax) {
  T Value{};
  auto [End, Error] = std::from_chars(AText.data(), AText.data() + AText.size(), Value);
  if (AText.empty() || Error != std::errc() || End != AText.data() + AText.size() || Value < AMin ||
      Value > AMax)
    throw EUsageError("--" + std::string(AOption) + " expects a whole number from " +
                      std::to_string(AMin) + " to " + std::to_string(AMax) + ", not '" + AText +
                      "'");
  return Value;
}

// Reads the command line. `ADefaultModule` is loaded when no --module is given (empty when
// the host cannot tell where it is installed: serving then needs --module), and
// `ADefaultThreads` is the thread count without --threads. Throws `EUsageError`.
TOptions ParseOptions(int AArgc, const char* const AArgv[], const std::string& ADefaultModule,
                      unsigned ADefaultThreads);

// The --help text.
std::string UsageText();

}  // namespace QuarnelHost
