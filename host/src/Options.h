// The host's command line: it fills the server's configuration directly (what to listen on, how
// many threads, the limits, how answers are cached and shared across origins, the photo rules
// passed to the modules), names the modules to load, or asks for one of the one-shot actions
// (--describe, --help, --version). Every default is the configuration's own. Parsed once, on the
// main thread.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rtl/SysUtils.h"
#include "server/HttpServer.h"
#include "telemetry/AccessLog.h"

namespace QuarnelHost {

struct TOptions {
  // The server's configuration as the options set it; where the access lines go and the
  // metrics are for the caller to attach (`AccessLog`, `Metrics`).
  TServerConfig Server;
  // --max-connections, when given; the caller caps it (and fills it in when absent) from the
  // descriptor limit.
  std::optional<std::size_t> MaxConnections;
  bool Metrics = false;              // --metrics-listen given
  std::vector<std::string> Modules;  // in load order
  std::string AccessLog;             // the access log's file; empty for stderr
  TAccessLogFormat AccessLogFormat = TAccessLogFormat::Combined;
  // The credential files (--signing-keys, --write-tokens); empty when not given. With either,
  // the caller loads them into the server's credential store.
  std::string SigningKeys;
  std::string WriteTokens;
  std::optional<std::string> Describe;  // the module to describe instead of serving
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
T ParseNumber(const std::string& AText, const std::string& AOption, T AMin, T AMax) {
  T Value{};
  auto [End, Error] = std::from_chars(AText.data(), AText.data() + AText.size(), Value);
  if (AText.empty() || Error != std::errc() || End != AText.data() + AText.size() || Value < AMin ||
      Value > AMax)
    throw EUsageError("--" + AOption + " expects a whole number from " + std::to_string(AMin) +
                      " to " + std::to_string(AMax) + ", not '" + AText + "'");
  return Value;
}

// Reads the command line. `ADefaultModule` is loaded when no --module is given (empty when
// the host cannot tell where it is installed: serving then needs --module), and
// `ADefaultThreads` is the thread count without --threads. Throws `EUsageError`.
TOptions ParseOptions(int AArgc, const char* const AArgv[], const std::string& ADefaultModule,
                      unsigned ADefaultThreads);

// The --help text, with the defaults of the configuration.
std::string UsageText();

}  // namespace QuarnelHost
