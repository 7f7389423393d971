// quarnel-host: loads the resource modules, routes their resources and serves them over
// HTTP/1.1 until SIGINT or SIGTERM; or describes one module (--describe), or mints a signed URL
// (quarnel-host sign).
#include <malloc.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "Options.h"
#include "SignCommand.h"
#include "hostapi/Services.h"
#include "http/Credentials.h"
#include "resources/Describe.h"
#include "resources/ModuleLoader.h"
#include "resources/Router.h"
#include "server/Admission.h"
#include "server/HttpServer.h"
#include "telemetry/LogText.h"
#include "telemetry/Notify.h"

namespace {

using namespace QuarnelHost;

constexpr const char* VERSION = "quarnel-host 1.0.0.0";

// quarnel.so beside the host in the build tree, else in the module directory of the installed
// tree, found from the host's own location so that the tree works under any prefix; empty when
// the host's own path cannot be read.
std::string DefaultModulePath() {
  std::error_code Error;
  std::filesystem::path Self = std::filesystem::read_symlink("/proc/self/exe", Error);
  if (Error) return std::string();
  const std::filesystem::path Beside = Self.parent_path() / "quarnel.so";
  if (std::filesystem::exists(Beside, Error)) return Beside.string();
  return (Self.parent_path() / QUARNEL_MODULE_DIR_FROM_BIN / "quarnel.so")
      .lexically_normal()
      .string();
}

// Raises the soft limit of open descriptors to the hard one; the limit in force.
std::uint64_t RaiseDescriptorLimit() {
  rlimit Limit{};
  if (getrlimit(RLIMIT_NOFILE, &Limit) != 0) return 1024;
  if (Limit.rlim_cur < Limit.rlim_max) {
    rlimit Raised = Limit;
    Raised.rlim_cur = Limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &Raised) == 0) Limit = Raised;
  }
  return Limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : Limit.rlim_cur;
}

void SetUpLog() {
  auto Logger = spdlog::stderr_color_mt("quarnel-host");
  Logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%^%l%$] %v");
  spdlog::set_default_logger(Logger);
  Host::SetLogSink([](std::string_view AText) { spdlog::warn("{}", EscapeForLog(AText)); });
}

int Describe(const std::string& APath) {
  TModuleList Modules;
  TModule& Module = Modules.Load(APath);
  std::cout << DescribeModule(Module).dump(2) << std::endl;
  return 0;
}

int Sign(int AArgc, const char* const AArgv[]) {
  const TSignOptions Options = ParseSignOptions(AArgc, AArgv);
  std::cout << (Options.Help ? SignUsageText() : SignedUrlFor(Options, std::time(nullptr)) + "\n");
  return 0;
}

int Serve(const TOptions& AOptions) {
  // Read first, so that a key or token file that does not parse stops the start at once.
  std::optional<TCredentialStore> Credentials;
  if (!AOptions.SigningKeys.empty() || !AOptions.WriteTokens.empty())
    Credentials.emplace(AOptions.SigningKeys, AOptions.WriteTokens);
  TModuleList Modules;  // declared first, so it is unloaded after the router has forgotten it
  TRouter Router;
  for (const std::string& Path : AOptions.Modules) {
    TModule& Module = Modules.Load(Path);
    for (const Host::TResourceTypeInfo* Type : Module.Registrations()) {
      try {
        Router.Add(*Type, Path);
      } catch (const rtl::Exception& E) {
        Module.Refuse(E.Message());
      }
    }
    spdlog::info("loaded module {} ({} resource classes)", Path, Module.Registrations().size());
  }
  // DELETE removes photos, so it is served only where writes need credentials.
  if (!Credentials) Router.Withhold("DELETE");
  TServerConfig Config = AOptions.Server;
  if (Credentials) Config.Credentials = &*Credentials;
  rtl::TDirectorySyncGroup DirectorySyncs;
  Config.DirectorySyncs = &DirectorySyncs;
  std::optional<TMetrics> Metrics;
  if (AOptions.Metrics) Config.Metrics = &Metrics.emplace(&DirectorySyncs);
  // After the metrics, which count its dropped lines until it has written the last.
  TAccessLog AccessLog(AOptions.AccessLog, AOptions.AccessLogFormat, Config.Metrics);
  Config.AccessLog = &AccessLog;
  const std::uint64_t Descriptors = RaiseDescriptorLimit();
  const std::size_t Cap = ConnectionCapForDescriptors(Descriptors);
  Config.Limits.MaxConnections = std::min(AOptions.MaxConnections.value_or(Cap), Cap);
  if (AOptions.MaxConnections && *AOptions.MaxConnections > Cap)
    spdlog::warn("serving at most {} connections, not {}: the open-file limit is {}", Cap,
                 *AOptions.MaxConnections, Descriptors);
  {
    TServer Server(Config, Router);
    // The metrics address is in the log before the host says it listens, for whoever waits for
    // that.
    if (AOptions.Metrics) spdlog::info("metrics on {}", Server.MetricsUrl());
    std::cout << "listening on " << Server.Url() << std::endl;
    NotifyReady();
    Server.Run();
  }
  // The server gave SIGHUP its default effect back; a log rotation must not end the host while
  // it finalizes the modules.
  std::signal(SIGHUP, SIG_IGN);
  spdlog::info("stopped");
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  // A peer that goes away must not end the process: writes to it fail with EPIPE instead. Set
  // before any thread starts, so every thread inherits it.
  std::signal(SIGPIPE, SIG_IGN);
  // A log rotation that meets a start (SIGHUP) must not end the host before the server's own
  // handling of it, which reopens the access log, is set up.
  std::signal(SIGHUP, SIG_IGN);
  // What the allocator keeps after a burst of uploads is bounded: at most 4 arenas, whatever the
  // threads (by default each of the 64 save threads gets one), each keeping at most 4 MiB free
  // at its top, with blocks of 2 MiB and more mapped for themselves, as the memory streams map
  // theirs. Left to itself glibc raises both thresholds to the largest block freed so far.
  mallopt(M_ARENA_MAX, 4);
  mallopt(M_MMAP_THRESHOLD, 2 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
  try {
    if (argc > 1 && std::string_view(argv[1]) == "sign") return Sign(argc - 1, argv + 1);
    TOptions Options =
        ParseOptions(argc, argv, DefaultModulePath(), std::thread::hardware_concurrency());
    if (Options.Help) {
      std::cout << UsageText();
      return 0;
    }
    if (Options.Version) {
      std::cout << VERSION << "\n";
      return 0;
    }
    SetUpLog();
    return Options.Describe ? Describe(*Options.Describe) : Serve(Options);
  } catch (const EUsageError& E) {
    std::cerr << "quarnel-host: " << E.what() << "\n(see quarnel-host --help)\n";
    return 2;
  } catch (const std::exception& E) {
    std::cerr << "quarnel-host: " << E.what() << "\n";
    return 1;
  }
}
