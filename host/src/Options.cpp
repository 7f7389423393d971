// Command-line parsing with Boost.Program_options. The numeric options are one table of name,
// member, minimum and maximum, which both the parsing and the --help text read; numbers are
// checked here, since the library's unsigned conversions accept "-1".
#include "Options.h"

#include <algorithm>
#include <boost/program_options.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <type_traits>
#include <utility>
#include <variant>

#include "http/Cors.h"
#include "http/HttpRules.h"
#include "http/RequestChecks.h"

namespace QuarnelHost {

namespace po = boost::program_options;

namespace {

// The member a numeric option sets: a count of threads, a size or a count, seconds, or a
// photo rule's number.
using TNumberRef = std::variant<unsigned*, unsigned long*, std::optional<unsigned long>*,
                                std::chrono::seconds*, int*>;
// Members declared as std::size_t or std::uint64_t are both held as unsigned long*. On a platform
// where either is a different type, their addresses would match no alternative of the variant, so
// the build stops here.
static_assert(std::is_same_v<std::size_t, unsigned long> &&
              std::is_same_v<std::uint64_t, unsigned long>);

// One row of the table. It holds no value, only the way to reach one, so the same row serves a
// default configuration for the help text and the configuration being filled from the command
// line.
struct TNumberOption {
  const char* Name;
  const char* ValueName;
  const char* Help;
  // A function rather than a pointer to member, because the targets sit at different depths
  // (C.Threads, C.Limits.Form.MaxParts) and have different types. The captureless lambdas of the
  // table convert to it.
  TNumberRef (*Member)(TServerConfig& AConfig);
  std::uint64_t Min;
  // Set converts to the member's type without a check, so this bound must also fit that type: 1024
  // for an unsigned, 100 for an int.
  std::uint64_t Max;
  const char* Default = nullptr;  // the default's text when it is not the configuration's
};

// The most a stream holds.
constexpr std::uint64_t MAX_STREAM = INT64_MAX;

// A new row is enough to have an option accepted, range-checked, stored and listed in --help, in
// this order. Name is written without dashes and is also the key looked up in the parsed values,
// so it must differ from the names that Description adds by hand.
const TNumberOption NUMBER_OPTIONS[] = {
    {"threads", "N",
     "I/O threads, each with an event loop of its own; GET endpoints whose calls prove quick run "
     "there",
     [](TServerConfig& C) -> TNumberRef { return &C.Threads; }, 1, 1024, "the number of cores"},
    {"save-threads", "N",
     "threads for every other endpoint call (uploads, which wait for their saves to reach the "
     "disk); sized for waiting, not for cores",
     [](TServerConfig& C) -> TNumberRef { return &C.SaveThreads; }, 1, 1024},
    {"max-body", "BYTES", "largest request body accepted",
     [](TServerConfig& C) -> TNumberRef { return &C.Limits.MaxBody; }, 0, MAX_STREAM},
    {"max-header-fields", "N", "fields in one request header; more are answered 431",
     [](TServerConfig& C) -> TNumberRef { return &C.Limits.MaxHeaderFields; }, 1, 100000},
    {"max-connections-per-address", "N",
     "connections from one client address at once; more are closed at once (0 for no cap, as "
     "behind a load balancer, whose address every connection has)",
     [](TServerConfig& C) -> TNumberRef { return &C.Limits.MaxConnectionsPerAddress; }, 0,
     10'000'000},
    {"ipv6-prefix", "BITS",
     "IPv6 clients count toward --max-connections-per-address and --body-budget-share by this "
     "prefix of their address "
     "(IPv4 addresses mapped into IPv6 count as IPv4)",
     [](TServerConfig& C) -> TNumberRef { return &C.Limits.IPv6Prefix; }, 1, 128},
    {"body-budget", "BYTES",
     "request body bytes held at once, counted as they arrive; an upload past it is answered 503 "
     "with Retry-After",
     [](TServerConfig& C) -> TNumberRef { return &C.Limits.BodyBudget; }, 1, MAX_STREAM},
    {"body-budget-share", "PERCENT",
     "of --body-budget, the most the bodies from one client (address or IPv6 prefix) hold at once; "
     "a body larger "
     "than that is answered 413 (100 behind a load balancer, whose address every connection has)",
     [](TServerConfig& C) -> TNumberRef { return &C.Limits.BodyBudgetShare; }, 1, 100},
    {"min-free-space", "BYTES",
     "bytes kept free on the file system of each module's store: an upload whose Content-Length "
     "would leave less is answered 507 before its body is read",
     [](TServerConfig& C) -> TNumberRef { return &C.Limits.MinFreeSpace; }, 0, MAX_STREAM,
     "1% of the file system or 1 GiB, whichever is smaller"},
    {"min-body-rate", "BYTES",
     "bytes a second a request body must average over each --body-rate-window; a slower one is "
     "answered 408 (0 for no minimum)",
     [](TServerConfig& C) -> TNumberRef { return &C.Limits.MinBodyRate; }, 0, 1ull << 40},
    {"body-rate-window", "SECONDS", "the window --min-body-rate is averaged over",
     [](TServerConfig& C) -> TNumberRef { return &C.Limits.BodyRateWindow; }, 1, 3600},
    {"stop-deadline", "SECONDS",
     "on stop, how long a request body may still arrive, or an answer still leave, before its "
     "connection is closed",
     [](TServerConfig& C) -> TNumberRef { return &C.Limits.StopDeadline; }, 0, 3600},
    {"stop-delay", "SECONDS",
     "on SIGTERM, answer /health with 503 and go on serving for this long before closing the "
     "listener, so that a load balancer stops sending first; a second signal ends it",
     [](TServerConfig& C) -> TNumberRef { return &C.StopDelay; }, 0, 3600},
    {"max-parts", "N", "most parts in one multipart/form-data body; more are answered 413",
     [](TServerConfig& C) -> TNumberRef { return &C.Limits.Form.MaxParts; }, 1, SIZE_MAX},
    {"max-part-header-lines", "N", "most header lines of one form part; more are answered 413",
     [](TServerConfig& C) -> TNumberRef { return &C.Limits.Form.MaxPartHeaderLines; }, 1, SIZE_MAX},
    {"max-part-header-bytes", "BYTES", "largest header of one form part; larger are answered 413",
     [](TServerConfig& C) -> TNumberRef { return &C.Limits.Form.MaxPartHeaderBytes; }, 1, SIZE_MAX},
    {"max-pixels", "N", "largest width x height --check-jpeg takes",
     [](TServerConfig& C) -> TNumberRef { return &C.Limits.Photo.MaxPixels; }, 1,
     std::uint64_t{1} << 32},
    {"thumbnail-quality", "1-100", "JPEG quality of the thumbnails",
     [](TServerConfig& C) -> TNumberRef { return &C.Limits.Photo.ThumbnailQuality; }, 1, 100},
};

// The member's present value as a plain number, used to print defaults. An empty optional reads as
// 0, so a row whose unset state means something other than 0 has to bring its own Default text.
std::uint64_t Get(const TNumberRef& AMember) {
  return std::visit(
      [](auto* AValue) -> std::uint64_t {
        // The choice is made at compile time for each pointer type, since the last branch would
        // not compile for seconds, which do not convert to an integer.
        if constexpr (std::is_same_v<decltype(AValue), std::chrono::seconds*>)
          return static_cast<std::uint64_t>(AValue->count());
        else if constexpr (std::is_same_v<decltype(AValue), std::optional<unsigned long>*>)
          return AValue->value_or(0);
        else
          return *AValue;
      },
      AMember);
}

// Stores a number that the caller has already checked against the row's Min and Max.
void Set(const TNumberRef& AMember, std::uint64_t ANumber) {
  // One cast covers every alternative: 3600 becomes seconds(3600), an int or unsigned is narrowed,
  // and an optional becomes engaged. A given 0 therefore stays distinct from an option that was
  // left out.
  std::visit(
      [ANumber](auto* AValue) {
        using TValue = std::remove_pointer_t<decltype(AValue)>;
        *AValue = TValue(ANumber);
      },
      AMember);
}

// Built anew for the parser and for the help text, so what is accepted and what is shown cannot
// drift apart. Options that take a value are declared as strings or lists of strings, which leaves
// checking their content to ParseOptions and its helpers.
po::options_description Description() {
  po::options_description D("Options");
  const TServerConfig Defaults;
  // Member takes a mutable reference, which the const Defaults cannot give. This copy is only
  // read.
  TServerConfig Shown = Defaults;
  // The text built here is a temporary that lives until the end of the statement. That is long
  // enough, because the library keeps its own copy of a description.
  D.add_options()("listen", po::value<std::string>()->value_name("ADDR:PORT"),
                  ("address and port to listen on; port 0 picks a free one (default " +
                   Defaults.Address + ":" + std::to_string(Defaults.Port) + ")")
                      .c_str());
  for (const TNumberOption& Option : NUMBER_OPTIONS) {
    // A row's own text wins over the configuration's value. For threads it has to, since
    // ParseOptions replaces the configured count with one derived from the machine.
    const std::string Default =
        Option.Default ? Option.Default : std::to_string(Get(Option.Member(Shown)));
    // For body-rate-window the text ends in "from 1 to 3600", taken from the same bounds that the
    // parsing enforces.
    D.add_options()(Option.Name, po::value<std::string>()->value_name(Option.ValueName),
                    (std::string(Option.Help) + " (default " + Default + "; from " +
                     std::to_string(Option.Min) + " to " + std::to_string(Option.Max) + ")")
                        .c_str());
  }
  // clang-format off
  D.add_options()
      ("max-connections", po::value<std::string>()->value_name("N"),
       "connections served at once; more are closed at once (default and upper bound: half the "
       "open-file limit less 64, after raising the soft limit to the hard one)")
      ("cache-control", po::value<std::string>()->value_name("VALUE"),
       ("Cache-Control of file answers; clients revalidate no-cache, which costs a 304; empty for "
        "none (default " + Defaults.Answers.CacheControl + ")").c_str())
      ("cors-origin", po::value<std::vector<std::string>>()->value_name("ORIGIN"),
       "an origin (https://example.org) whose pages may call the host, or * for any; repeatable "
       "(default: none)")
      ("allowed-hosts", po::value<std::vector<std::string>>()->value_name("NAME,..."),
       "answer only requests whose Host names one of these (a name or address as in Host, "
       "with a port or for any port); others get 421; repeatable (default: any Host)")
      ("signing-keys", po::value<std::string>()->value_name("FILE"),
       "signing keys of signed URLs, lines KEY_ID HEX_KEY, reread on SIGHUP; writes then need "
       "credentials, and DELETE is served (default: none)")
      ("write-tokens", po::value<std::string>()->value_name("FILE"),
       "bearer tokens that may write, one a line or sha256:HEX, reread on SIGHUP; writes then "
       "need credentials, and DELETE is served (default: none)")
      ("read-auth", po::value<std::string>()->value_name("signed"),
       "photo reads need a URL signed for GET, or a token; needs --signing-keys (default: "
       "reads are open)")
      ("check-jpeg", "refuse with 415 an upload whose \"photo\" part is not a JPEG the decoder "
       "reads, or has more pixels than --max-pixels (default: off)")
      ("strip-metadata", "store photos without Exif, XMP, IPTC and comments, keeping the pixels, "
       "the ICC profile and the orientation (default: off)")
      ("widths", po::value<std::string>()->value_name("W,W,..."),
       "make a thumbnail of each width at upload, served as ?width=W (default: none)")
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
  // The last colon is the separator, since an IPv6 address has colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080".
  std::size_t Colon = AText.rfind(':');
  if (Colon == std::string::npos)
    throw EUsageError("--" + AOption + " expects ADDR:PORT, not '" + AText + "'");
  std::string Address = AText.substr(0, Colon);
  // The size test comes first because front() and back() are undefined on an empty string, which
  // ":8080" yields. Brackets only delimit the address in the option, so "[::1]" is passed on as
  // "::1".
  if (Address.size() >= 2 && Address.front() == '[' && Address.back() == ']')
    Address = Address.substr(1, Address.size() - 2);
  // Tested after the brackets are gone, so that "[]:8080" is refused as well as ":8080".
  if (Address.empty())
    throw EUsageError("--" + AOption + " expects ADDR:PORT, not '" + AText + "'");
  AAddress = Address;
  APort = ParseNumber<std::uint16_t>(AText.substr(Colon + 1), AOption + " port", 0, 65535);
}

// The photo options outside the number table into `ARules`: the switches, and the widths as
// distinct numbers from 1 to 10000, kept ascending.
void ParsePhotoRules(const po::variables_map& AValues, Host::TPhotoRules& ARules) {
  // The two switches take no value, so their presence alone turns them on.
  ARules.CheckJpeg = AValues.count("check-jpeg") != 0;
  ARules.StripMetadata = AValues.count("strip-metadata") != 0;
  if (!AValues.count("widths")) return;
  std::istringstream List(AValues["widths"].as<std::string>());
  // An empty piece between two commas still reaches ParseNumber. An empty option value gives no
  // piece at all, which the emptiness test below catches.
  for (std::string Width; std::getline(List, Width, ',');)
    ARules.Widths.push_back(ParseNumber<int>(Width, "widths", 1, 10000));
  // Sorting also brings equal widths together, which adjacent_find needs: "320,160,320" becomes
  // 160, 320, 320 and is refused.
  std::sort(ARules.Widths.begin(), ARules.Widths.end());
  if (ARules.Widths.empty() ||
      std::adjacent_find(ARules.Widths.begin(), ARules.Widths.end()) != ARules.Widths.end())
    throw EUsageError("--widths expects distinct widths separated by commas, such as 160,320,640");
}

}  // namespace

// Turns the arguments into TOptions, starting from the configuration's defaults and overwriting
// only what was given. The order matters in places: the default thread count precedes the number
// table, and the key file precedes --read-auth. --help and --version only set flags here, so the
// other options are still checked when they are present.
TOptions ParseOptions(int AArgc, const char* const AArgv[], const std::string& ADefaultModule,
                      unsigned ADefaultThreads) {
  po::variables_map Values;
  try {
    // The empty positional description admits no bare words, so a module path given without
    // --module is an error instead of being dropped. Options declared as vectors collect their
    // repeated uses, while a repeated single-valued option is an error from the library.
    po::store(po::command_line_parser(AArgc, AArgv)
                  .options(Description())
                  .positional(po::positional_options_description())
                  .run(),
              Values);
    po::notify(Values);
  } catch (const po::error& E) {
    // Translated so that main handles it as a usage error, with the pointer to --help and exit
    // status 2, instead of as a general failure with status 1.
    throw EUsageError(E.what());
  }
  TOptions Options;
  TServerConfig& Server = Options.Server;
  // hardware_concurrency may return 0 when the count is unknown, and at least one I/O thread is
  // needed. Set before the number table is applied, so that --threads overrides it.
  Server.Threads = std::max(1u, ADefaultThreads);
  Options.Help = Values.count("help") != 0;
  Options.Version = Values.count("version") != 0;
  if (Values.count("listen"))
    ParseListen(Values["listen"].as<std::string>(), "listen", Server.Address, Server.Port);
  // Giving the address is what turns metrics on; Serve creates the metrics object only when this
  // flag is set.
  if (Values.count("metrics-listen")) {
    Options.Metrics = true;
    ParseListen(Values["metrics-listen"].as<std::string>(), "metrics-listen", Server.MetricsAddress,
                Server.MetricsPort);
  }
  // An option that is absent leaves its member at the default. With "--stop-delay 30" the text is
  // checked against 0 to 3600 and then stored as 30 seconds.
  for (const TNumberOption& Option : NUMBER_OPTIONS)
    if (Values.count(Option.Name))
      Set(Option.Member(Server), ParseNumber<std::uint64_t>(Values[Option.Name].as<std::string>(),
                                                            Option.Name, Option.Min, Option.Max));
  // Kept out of the table because its default depends on the descriptor limit, which is known only
  // once the host serves. Left empty, it makes Serve use the full cap; a larger number is lowered
  // to the cap with a warning.
  if (Values.count("max-connections"))
    Options.MaxConnections = ParseNumber<std::size_t>(Values["max-connections"].as<std::string>(),
                                                      "max-connections", 1, 10'000'000);
  if (Values.count("describe")) Options.Describe = Values["describe"].as<std::string>();
  if (Values.count("cache-control")) {
    std::string& CacheControl = Server.Answers.CacheControl;
    CacheControl = Values["cache-control"].as<std::string>();
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and count
    // as control characters. Refusing CR and LF keeps the value on one header line; a tab is
    // refused too.
    if (std::any_of(CacheControl.begin(), CacheControl.end(),
                    [](char C) { return static_cast<unsigned char>(C) < ' ' || C == 0x7F; }))
      throw EUsageError("--cache-control expects a field value without control characters");
  }
  if (Values.count("cors-origin")) {
    for (const std::string& Origin : Values["cors-origin"].as<std::vector<std::string>>()) {
      if (!IsCorsOriginText(Origin))
        throw EUsageError(
            "--cors-origin expects * or an origin such as https://example.org "
            "(scheme, host and port, no path), not '" +
            Origin + "'");
      // "*" sets a flag instead of joining the list, and may be combined with named origins, which
      // are still collected.
      if (Origin == "*")
        Server.Answers.Cors.AnyOrigin = true;
      else
        Server.Answers.Cors.Origins.push_back(Origin);
    }
  }
  if (Values.count("allowed-hosts")) {
    for (const std::string& List : Values["allowed-hosts"].as<std::vector<std::string>>()) {
      std::vector<std::string>& Hosts = Server.Access.AllowedHosts;
      // Hosts accumulates over repeated options, so its total cannot show whether this value named
      // anything. Comparing with the size before does, and a value without members is refused even
      // when an earlier one added names.
      const std::size_t Before = Hosts.size();
      const bool Valid = ForEachListMember(List, [&](std::string_view AHost) {
        // AHost is only a view, so the name is copied into a string that the options own.
        Hosts.emplace_back(AHost);
        return IsValidHostValue(AHost);
      });
      if (!Valid || Hosts.size() == Before)
        throw EUsageError(
            "--allowed-hosts expects names or addresses as a Host field gives them, with an "
            "optional port (localhost:8080,[::1]:8080), not '" +
            List + "'");
    }
  }
  // Each pair ties an option to the field it fills, so both files share one check. This has to
  // come before --read-auth, which looks at SigningKeys.
  for (auto [Name, File] : {std::pair{"signing-keys", &Options.SigningKeys},
                            std::pair{"write-tokens", &Options.WriteTokens}}) {
    if (!Values.count(Name)) continue;
    *File = Values[Name].as<std::string>();
    // Serve takes an empty name to mean that the option was not given. If both names were empty it
    // would start without credentials, so an explicit empty value is refused here.
    if (File->empty()) throw EUsageError("--" + std::string(Name) + " expects a file name");
  }
  if (Values.count("read-auth")) {
    if (Values["read-auth"].as<std::string>() != "signed")
      throw EUsageError("--read-auth expects signed, not '" +
                        Values["read-auth"].as<std::string>() + "'");
    // Tokens alone do not satisfy this: --write-tokens without --signing-keys still ends in the
    // error.
    if (Options.SigningKeys.empty())
      throw EUsageError("--read-auth signed needs --signing-keys: reads are signed URLs");
    Server.Access.Auth.ReadSigned = true;
  }
  // Fills only the switches and widths. The pixel limit and thumbnail quality in the same
  // structure were set by the number table, so neither step overwrites the other.
  ParsePhotoRules(Values, Server.Limits.Photo);
  if (Values.count("access-log")) {
    Options.AccessLog = Values["access-log"].as<std::string>();
    // An empty path already stands for the default, stderr, so it cannot also be accepted as a
    // file name.
    if (Options.AccessLog.empty()) throw EUsageError("--access-log expects a file name");
  }
  if (Values.count("access-log-format")) {
    const std::string Format = Values["access-log-format"].as<std::string>();
    // "combined" passes both tests without an assignment, because it is the format the options
    // start with.
    if (Format == "json")
      Options.AccessLogFormat = TAccessLogFormat::Json;
    else if (Format != "combined")
      throw EUsageError("--access-log-format expects combined or json, not '" + Format + "'");
  }
  // Modules named on the command line replace the default one; they are not added to it. An empty
  // default means the host could not find its own path, which is an error only when serving, since
  // --describe, --help and --version do not use this list. The test relies on those three having
  // been read above.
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

// The text main prints for --help. The sign command is mentioned by hand because main dispatches
// it before these options are parsed, and it has a usage text of its own.
std::string UsageText() {
  std::ostringstream Text;
  Text << "Usage: quarnel-host [options]\n"
          "       quarnel-host sign --help   (mints a signed URL)\n"
          "Serves the REST resources of the given modules over HTTP/1.1.\n\n"
       << Description();
  return Text.str();
}

}  // namespace QuarnelHost
