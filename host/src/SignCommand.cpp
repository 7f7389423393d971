// The sign subcommand's command line and its URL.
#include "SignCommand.h"

#include <boost/program_options.hpp>
#include <sstream>
#include <vector>

#include "Options.h"
#include "http/Credentials.h"
#include "http/SignedUrl.h"
#include "rtl/SysUtils.h"

namespace QuarnelHost {

namespace po = boost::program_options;

namespace {

// The longest life a minted URL may have: ten years.
constexpr std::int64_t MAX_EXPIRES_IN = 10ll * 365 * 24 * 3600;

// Built afresh for each call and used by both the parser and the usage text, so the two agree. The
// numeric options are declared as strings on purpose: ParseNumber then checks them and refuses a
// sign or trailing letters with its own message. The positional "url" is left out here, so it does
// not show up in the help.
po::options_description Description() {
  po::options_description D("Options");
  // clang-format off
  D.add_options()
      ("signing-keys", po::value<std::string>()->value_name("FILE"),
       "the signing-key file the host reads (lines KEY_ID HEX_KEY)")
      ("kid", po::value<std::string>()->value_name("KEY_ID"), "the key to sign with")
      ("method", po::value<std::string>()->value_name("METHOD"),
       "the method the URL is good for: POST, DELETE, or GET (which HEAD goes with)")
      ("expires-in", po::value<std::string>()->value_name("SECONDS"),
       "how long the URL is good for, from now")
      ("max-bytes", po::value<std::string>()->value_name("N"),
       "for POST: the longest body the URL allows (default: only --max-body)")
      ("help", "print this text");
  // clang-format on
  return D;
}

}  // namespace

TSignOptions ParseSignOptions(int AArgc, const char* const AArgv[]) {
  po::options_description Options = Description();
  Options.add_options()("url", po::value<std::vector<std::string>>());
  po::positional_options_description Url;
  // -1 lets any number of positional arguments through, so that a second URL is met by the check
  // for exactly one below.
  Url.add("url", -1);
  po::variables_map Values;
  try {
    po::store(po::command_line_parser(AArgc, AArgv).options(Options).positional(Url).run(), Values);
    po::notify(Values);
  } catch (const po::error& E) {
    // Turns the library's errors into the one type that callers are told to expect for a bad
    // command line.
    throw EUsageError(E.what());
  }
  TSignOptions Sign;
  Sign.Help = Values.count("help") != 0;
  // Comes before the checks for required options, so --help works alone; the other fields then
  // keep their defaults.
  if (Sign.Help) return Sign;
  for (const char* Required : {"signing-keys", "kid", "method", "expires-in"})
    if (!Values.count(Required)) throw EUsageError("sign needs --" + std::string(Required));
  const auto Urls = Values.count("url") ? Values["url"].as<std::vector<std::string>>()
                                        : std::vector<std::string>();
  if (Urls.size() != 1) throw EUsageError("sign needs exactly one URL");
  Sign.Url = Urls.front();
  Sign.SigningKeys = Values["signing-keys"].as<std::string>();
  Sign.KeyId = Values["kid"].as<std::string>();
  Sign.Method = Values["method"].as<std::string>();
  // Done before the comparisons with HEAD and POST, so "head" is refused and "post" may carry
  // --max-bytes.
  for (char& C : Sign.Method) C = rtl::UpperCaseChar(C);
  if (Sign.Method == "HEAD")
    throw EUsageError("--method HEAD: sign GET, which a HEAD is checked as");
  // From one second to 315360000, which is ten years of 365 days.
  Sign.ExpiresIn = ParseNumber<std::int64_t>(Values["expires-in"].as<std::string>(), "expires-in",
                                             1, MAX_EXPIRES_IN);
  if (Values.count("max-bytes")) {
    if (Sign.Method != "POST") throw EUsageError("--max-bytes is for POST only");
    // Set only when the option is given, so a limit of 0 stays distinct from no limit.
    Sign.MaxBytes = ParseNumber<std::uint64_t>(Values["max-bytes"].as<std::string>(), "max-bytes",
                                               0, UINT64_MAX);
  }
  return Sign;
}

std::string SignedUrlFor(const TSignOptions& AOptions, std::int64_t ANow) {
  // Keys stays in a local until the URL is signed, as Key is a pointer obtained from it.
  const TSigningKeys Keys = TSigningKeys::Load(AOptions.SigningKeys);
  const std::string* Key = Keys.Find(AOptions.KeyId);
  if (!Key)
    throw rtl::Exception("the signing-key file '" + AOptions.SigningKeys + "' has no key '" +
                         AOptions.KeyId + "'");
  // The URL carries a moment, not a duration: with ANow 1000 and ExpiresIn 60 it expires at 1060.
  return SignUrl(AOptions.Url, AOptions.Method, ANow + AOptions.ExpiresIn, AOptions.MaxBytes,
                 AOptions.KeyId, *Key);
}

std::string SignUsageText() {
  std::ostringstream Text;
  // The usage lines are written by hand, while the option list is streamed from the description
  // the parser uses.
  Text << "Usage: quarnel-host sign --signing-keys FILE --kid KEY_ID --method METHOD\n"
          "                         --expires-in SECONDS [--max-bytes N] URL\n"
          "Prints URL signed for METHOD with the key KEY_ID, good for SECONDS from now.\n\n"
       << Description();
  return Text.str();
}

}  // namespace QuarnelHost
