// Command-line parsing with Boost.Program_options; numbers are checked here, since the
// library's unsigned conversions accept "-1".
#include "Options.h"

#include <algorithm>
#include <boost/program_options.hpp>
#include <cstdint>
#include <sstream>

#include "http/Cors.h"

namespace QuarnelHost {

namespace po = boost::program_options;

namespace {

po::options_description Description() {
  po::options_description D("Options");
  // clang-format off
  D.add_options()
      ("listen", po::value<std::string>()->value_name("ADDR:PORT"),
       "address and port to listen on (default 127.0.0.1:8080; port 0 picks a free one)")
      ("threads", po::value<std::string>()->value_name("N"),
       "I/O threads, each with an event loop of its own on which GET endpoints run "
       "(default: the number of cores)")
      ("save-threads", po::value<std::string>()->value_name("N"),
       "threads for the endpoints that may wait on the disk: every method but GET (default 64; "
       "durable saves overlap, so this is sized for waiting, not for cores)")
      ("max-body", po::value<std::string>()->value_name("BYTES"),
       "largest request body accepted (default 67108864; at most 9223372036854775807)")
      ("max-connections", po::value<std::string>()->value_name("N"),
       "connections served at once; more are closed at once (default and upper bound: half the "
       "open-file limit less 64, after raising the soft limit to the hard one)")
      ("cache-control", po::value<std::string>()->value_name("VALUE"),
       "Cache-Control of file answers (default no-cache: clients revalidate, which costs a 304; "
       "empty for none)")
      ("cors-origin", po::value<std::vector<std::string>>()->value_name("ORIGIN"),
       "an origin (https://example.org) whose pages may call the host, or * for any; repeatable "
       "(default: none)")
      ("max-header-fields", po::value<std::string>()->value_name("N"),
       "fields in one request header; more are answered 431 (default 100)")
      ("max-connections-per-address", po::value<std::string>()->value_name("N"),
       "connections from one client address at once; more are closed at once (default 256; 0 for "
       "no cap, as behind a load balancer, whose address every connection has)")
      ("body-budget", po::value<std::string>()->value_name("BYTES"),
       "request bodies held at once, counted at their announced size; an upload past it is "
       "answered 503 with Retry-After (default 1073741824)")
      ("min-body-rate", po::value<std::string>()->value_name("BYTES"),
       "bytes a second a request body must average over each --body-rate-window; a slower one "
       "is answered 408 (default 1024; 0 for no minimum)")
      ("body-rate-window", po::value<std::string>()->value_name("SECONDS"),
       "the window --min-body-rate is averaged over (default 30)")
      ("stop-deadline", po::value<std::string>()->value_name("SECONDS"),
       "on stop, how long a request body may still arrive before its connection is closed "
       "(default 10)")
      ("stop-delay", po::value<std::string>()->value_name("SECONDS"),
       "on SIGTERM, answer /health with 503 and go on serving for this long before closing the "
       "listener, so that a load balancer stops sending first; a second signal ends it (default 0)")
      ("max-parts", po::value<std::string>()->value_name("N"),
       "most parts in one multipart/form-data body (default 1000); more are answered 413")
      ("max-part-header-lines", po::value<std::string>()->value_name("N"),
       "most header lines of one form part (default 100); more are answered 413")
      ("max-part-header-bytes", po::value<std::string>()->value_name("BYTES"),
       "largest header of one form part (default 8192); larger are answered 413")
      ("metrics-listen", po::value<std::string>()->value_name("ADDR:PORT"),
       "serve Prometheus metrics at /metrics on this address and port (default: off)")
      ("access-log", po::value<std::string>()->value_name("PATH"),
       "append the access log to this file, reopened on SIGHUP (default: stderr)")
      ("access-log-format", po::value<std::string>()->value_name("combined|json"),
       "the Combined Log Format, or one JSON object per line (default combined)")
      ("module", po::value<std::vector<std::string>>()->value_name("PATH"),
       "a module to load; repeatable (default: quarnel.so beside the host, or in the installed "
       "module directory)")
      ("describe", po::value<std::string>()->value_name("PATH"),
       "print what the module declares as JSON, then exit")
      ("help", "print this text")
      ("version", "print the host's version");
  // clang-format on
  return D;
}

// ADDR:PORT of the option `AOption` ("listen") into `AAddress` and `APort`.
void ParseListen(const std::string& AText, const std::string& AOption, std::string& AAddress,
                 std::uint16_t& APort) {
  std::size_t Colon = AText.rfind(':');
  if (Colon == std::string::npos)
    throw EUsageError("--" + AOption + " expects ADDR:PORT, not '" + AText + "'");
  std::string Address = AText.substr(0, Colon);
  if (Address.size() >= 2 && Address.front() == '[' && Address.back() == ']')
    Address = Address.substr(1, Address.size() - 2);
  if (Address.empty())
    throw EUsageError("--" + AOption + " expects ADDR:PORT, not '" + AText + "'");
  AAddress = Address;
  APort =
      ParseNumber<std::uint16_t>(AText.substr(Colon + 1), (AOption + " port").c_str(), 0, 65535);
}

}  // namespace

TOptions ParseOptions(int AArgc, const char* const AArgv[], const std::string& ADefaultModule,
                      unsigned ADefaultThreads) {
  po::variables_map Values;
  try {
    po::store(po::command_line_parser(AArgc, AArgv)
                  .options(Description())
                  .positional(po::positional_options_description())
                  .run(),
              Values);
    po::notify(Values);
  } catch (const po::error& E) {
    throw EUsageError(E.what());
  }
  TOptions Options;
  Options.Help = Values.count("help") != 0;
  Options.Version = Values.count("version") != 0;
  if (Values.count("listen"))
    ParseListen(Values["listen"].as<std::string>(), "listen", Options.ListenAddress,
                Options.ListenPort);
  if (Values.count("metrics-listen")) {
    Options.Metrics = true;
    ParseListen(Values["metrics-listen"].as<std::string>(), "metrics-listen",
                Options.MetricsAddress, Options.MetricsPort);
  }
  Options.Threads =
      Values.count("threads")
          ? ParseNumber<unsigned>(Values["threads"].as<std::string>(), "threads", 1, 1024)
          : std::max(1u, ADefaultThreads);
  if (Values.count("save-threads"))
    Options.SaveThreads =
        ParseNumber<unsigned>(Values["save-threads"].as<std::string>(), "save-threads", 1, 1024);
  if (Values.count("max-body"))
    Options.MaxBody = ParseNumber<std::uint64_t>(Values["max-body"].as<std::string>(), "max-body",
                                                 0, MAX_MAX_BODY);
  if (Values.count("max-connections"))
    Options.MaxConnections = ParseNumber<std::size_t>(Values["max-connections"].as<std::string>(),
                                                      "max-connections", 1, 10'000'000);
  if (Values.count("describe")) Options.Describe = Values["describe"].as<std::string>();
  if (Values.count("cache-control")) {
    Options.CacheControl = Values["cache-control"].as<std::string>();
    if (std::any_of(Options.CacheControl.begin(), Options.CacheControl.end(),
                    [](char C) { return static_cast<unsigned char>(C) < ' ' || C == 0x7F; }))
      throw EUsageError("--cache-control expects a field value without control characters");
  }
  if (Values.count("cors-origin")) {
    Options.CorsOrigins = Values["cors-origin"].as<std::vector<std::string>>();
    for (const std::string& Origin : Options.CorsOrigins)
      if (!IsCorsOriginText(Origin))
        throw EUsageError(
            "--cors-origin expects * or an origin such as https://example.org "
            "(scheme, host and port, no path), not '" +
            Origin + "'");
  }
  auto Number = [&Values](const char* AName, auto ADefault, decltype(ADefault) AMin,
                          decltype(ADefault) AMax) {
    return Values.count(AName) ? ParseNumber<decltype(ADefault)>(
                                     Values[AName].template as<std::string>(), AName, AMin, AMax)
                               : ADefault;
  };
  Options.MaxHeaderFields =
      Number("max-header-fields", Options.MaxHeaderFields, std::size_t{1}, std::size_t{100000});
  Options.MaxConnectionsPerAddress =
      Number("max-connections-per-address", Options.MaxConnectionsPerAddress, std::size_t{0},
             std::size_t{10'000'000});
  Options.BodyBudget = Number("body-budget", Options.BodyBudget, std::uint64_t{1}, MAX_MAX_BODY);
  Options.MinBodyRate =
      Number("min-body-rate", Options.MinBodyRate, std::uint64_t{0}, std::uint64_t{1} << 40);
  Options.BodyRateWindow = Number("body-rate-window", Options.BodyRateWindow, 1u, 3600u);
  Options.StopDeadline = Number("stop-deadline", Options.StopDeadline, 0u, 3600u);
  if (Values.count("stop-delay"))
    Options.StopDelay =
        ParseNumber<unsigned>(Values["stop-delay"].as<std::string>(), "stop-delay", 0, 3600);
  auto FormLimit = [&Values](const char* AOption, std::size_t& ALimit) {
    if (Values.count(AOption))
      ALimit = ParseNumber<std::size_t>(Values[AOption].as<std::string>(), AOption, 1, SIZE_MAX);
  };
  FormLimit("max-parts", Options.FormLimits.MaxParts);
  FormLimit("max-part-header-lines", Options.FormLimits.MaxPartHeaderLines);
  FormLimit("max-part-header-bytes", Options.FormLimits.MaxPartHeaderBytes);
  if (Values.count("access-log")) {
    Options.AccessLog = Values["access-log"].as<std::string>();
    if (Options.AccessLog.empty()) throw EUsageError("--access-log expects a file name");
  }
  if (Values.count("access-log-format")) {
    const std::string Format = Values["access-log-format"].as<std::string>();
    if (Format == "json")
      Options.AccessLogFormat = TAccessLogFormat::Json;
    else if (Format != "combined")
      throw EUsageError("--access-log-format expects combined or json, not '" + Format + "'");
  }
  if (Values.count("module"))
    Options.Modules = Values["module"].as<std::vector<std::string>>();
  else if (!ADefaultModule.empty())
    Options.Modules.push_back(ADefaultModule);
  else if (!Options.Describe && !Options.Help && !Options.Version)
    throw EUsageError(
        "the host cannot read its own path (/proc/self/exe), so it cannot find quarnel.so beside "
        "it; name the module with --module PATH");
  return Options;
}

std::string UsageText() {
  std::ostringstream Text;
  Text << "Usage: quarnel-host [options]\n"
          "       quarnel-host sign --help   (mints a signed URL)\n"
          "Serves the REST resources of the given modules over HTTP/1.1.\n\n"
       << Description();
  return Text.str();
}

}  // namespace QuarnelHost
