/*
 * Checks how a command line becomes TOptions by passing short argument lists through ParseOptions
 * and looking at the fields it fills, or at the EUsageError it throws. Nearly all tests go through
 * one helper that supplies the program name, a default module and a thread count, so those values
 * are the helper's and not the configuration's. Two further tests read UsageText instead: one
 * looks for known defaults in the help, the other compares the help's defaults with the README's
 * options table. The tests share no state, so they can run in any order.
 */
#include "Options.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace QuarnelHost {
namespace {

// Puts the program name in front because ParseOptions takes arguments laid out as main receives
// them. The list is taken by value, so the insertion leaves the caller's list as it was; the loop
// over BAD still prints its own first element afterwards.
TOptions Parse(std::vector<const char*> AArgs) {
  AArgs.insert(AArgs.begin(), "quarnel-host");
  return ParseOptions(static_cast<int>(AArgs.size()), AArgs.data(), "/bin/quarnel.so", 8);
}

TEST(Options, Defaults) {
  TOptions O = Parse({});
  EXPECT_EQ(O.Server.Address, "127.0.0.1");
  EXPECT_EQ(O.Server.Port, 8080);
  // This 8 and the module path below come from the helper's arguments; the other values checked
  // here are set without any option given.
  EXPECT_EQ(O.Server.Threads, 8u);
  EXPECT_EQ(O.Server.SaveThreads, 64u);
  // 64 * 1024 * 1024 is 67108864, the figure the help text has to show for the same limit.
  EXPECT_EQ(O.Server.Limits.MaxBody, 64u * 1024 * 1024);
  EXPECT_EQ(O.Server.Limits.Form.MaxParts, 1000u);
  EXPECT_EQ(O.Server.Limits.Form.MaxPartHeaderLines, 100u);
  EXPECT_EQ(O.Server.Limits.Form.MaxPartHeaderBytes, 8192u);
  EXPECT_EQ(O.Modules, std::vector<std::string>{"/bin/quarnel.so"});
  EXPECT_EQ(O.Server.Answers.CacheControl, "no-cache");
  EXPECT_FALSE(O.Server.Answers.Cors.Enabled());
  EXPECT_EQ(O.Server.StopDelay.count(), 0);
  EXPECT_EQ(O.AccessLog, "");
  EXPECT_FALSE(O.Metrics);
  EXPECT_EQ(O.AccessLogFormat, TAccessLogFormat::Combined);
  EXPECT_FALSE(O.Describe || O.Help || O.Version);
}

TEST(Options, ReadsEveryOption) {
  // Covers both spellings, "--module a.so" and "--module=b.so", and repeats --module and
  // --cors-origin to show that these two gather values in the order given.
  TOptions O = Parse({"--listen",
                      "0.0.0.0:0",
                      "--threads",
                      "3",
                      "--max-body",
                      "1024",
                      "--module",
                      "a.so",
                      "--module=b.so",
                      "--describe",
                      "c.so",
                      "--help",
                      "--version",
                      "--cache-control",
                      "max-age=60",
                      "--cors-origin",
                      "https://a.example",
                      "--cors-origin",
                      "http://127.0.0.1:3000",
                      "--access-log",
                      "/var/log/a.log",
                      "--metrics-listen",
                      "[::1]:9464",
                      "--access-log-format",
                      "json",
                      "--stop-delay",
                      "5",
                      "--max-connections",
                      "7",
                      "--save-threads",
                      "5"});
  EXPECT_EQ(O.Server.Address, "0.0.0.0");
  // Port 0 is accepted as a listening port, so the lower bound for ports is not 1.
  EXPECT_EQ(O.Server.Port, 0);
  EXPECT_EQ(O.Server.Threads, 3u);
  EXPECT_EQ(O.Server.SaveThreads, 5u);
  EXPECT_EQ(O.Server.Limits.MaxBody, 1024u);
  EXPECT_EQ(O.Modules, (std::vector<std::string>{"a.so", "b.so"}));
  EXPECT_EQ(O.Describe, "c.so");
  EXPECT_EQ(O.MaxConnections, 7u);
  EXPECT_TRUE(O.Help && O.Version);
  EXPECT_EQ(O.Server.Answers.CacheControl, "max-age=60");
  EXPECT_EQ(O.Server.Answers.Cors.Origins,
            (std::vector<std::string>{"https://a.example", "http://127.0.0.1:3000"}));
  // Listing origins leaves AnyOrigin off; the value "*" is what turns it on.
  EXPECT_FALSE(O.Server.Answers.Cors.AnyOrigin);
  EXPECT_TRUE(Parse({"--cors-origin", "*"}).Server.Answers.Cors.AnyOrigin);
  EXPECT_EQ(O.Server.StopDelay.count(), 5);
  EXPECT_EQ(O.AccessLog, "/var/log/a.log");
  EXPECT_TRUE(O.Metrics);
  // The brackets around an IPv6 address only separate it from the port: "[::1]:9464" is stored as
  // "::1" and 9464.
  EXPECT_EQ(O.Server.MetricsAddress, "::1");
  EXPECT_EQ(O.Server.MetricsPort, 9464);
  EXPECT_EQ(O.AccessLogFormat, TAccessLogFormat::Json);
  // An empty value is legal here and replaces the default "no-cache", whereas --access-log,
  // --signing-keys and --allowed-hosts refuse an empty one.
  EXPECT_EQ(Parse({"--cache-control", ""}).Server.Answers.CacheControl, "");
  // 9223372036854775807 is 2^63 - 1, the largest body limit accepted; the list of refused values
  // below holds the number one above it.
  EXPECT_EQ(Parse({"--max-body", "9223372036854775807"}).Server.Limits.MaxBody,
            9223372036854775807u);
  EXPECT_EQ(Parse({"--listen", "[::1]:9000"}).Server.Address, "::1");
  const TOptions Form =
      Parse({"--max-parts", "5", "--max-part-header-lines", "6", "--max-part-header-bytes", "70"});
  EXPECT_EQ(Form.Server.Limits.Form.MaxParts, 5u);
  EXPECT_EQ(Form.Server.Limits.Form.MaxPartHeaderLines, 6u);
  EXPECT_EQ(Form.Server.Limits.Form.MaxPartHeaderBytes, 70u);
}

TEST(Options, RefusesWhatItCannotUse) {
  // Each inner list is one whole command line. Some are wrong only in combination: --listen given
  // twice is refused although either alone would parse, and "--read-auth signed" is refused
  // without --signing-keys, even when --write-tokens is there.
  const std::vector<std::vector<const char*>> BAD = {
      {"--listen", "8080"},
      {"--listen", "127.0.0.1:65536"},
      {"--listen", ":80"},
      {"--listen", "1.2.3.4:x"},
      {"--threads", "0"},
      {"--threads", "-1"},
      {"--threads", "2x"},
      {"--save-threads", "0"},
      {"--max-body", "-1"},
      {"--max-body", ""},
      {"--max-body", "9223372036854775808"},
      {"--max-connections", "0"},
      {"--max-parts", "0"},
      {"--max-part-header-lines", "-5"},
      {"--max-part-header-bytes", "8k"},
      {"--bogus"},
      {"stray"},
      {"--module"},
      {"--listen", "a:1", "--listen", "b:2"},
      {"--cache-control", "a\r\nb"},
      {"--cors-origin", "https://a.example/"},
      {"--cors-origin", "a.example"},
      {"--stop-delay", "3601"},
      {"--access-log", ""},
      {"--metrics-listen", "9464"},
      {"--access-log-format", "common"},
      {"--read-auth", "signed"},
      {"--write-tokens", "t", "--read-auth", "signed"},
      {"--signing-keys", "k", "--read-auth", "all"},
      {"--signing-keys", ""},
      {"--allowed-hosts", ""},
      {"--allowed-hosts", "a b"},
      {"--allowed-hosts", "localhost,ex/ample"}};
  for (const auto& Args : BAD) EXPECT_THROW(Parse(Args), EUsageError) << Args[0];
}

TEST(Options, ReadsWhoMayWrite) {
  const TOptions D = Parse({});
  EXPECT_EQ(D.SigningKeys, "");
  EXPECT_EQ(D.WriteTokens, "");
  EXPECT_FALSE(D.Server.Access.Auth.ReadSigned);
  EXPECT_TRUE(D.Server.Access.AllowedHosts.empty());
  // The allowed hosts arrive in both ways at once: a comma-separated list, whose blank after the
  // comma is dropped, and a repeated option. Both end in one list, in command-line order.
  const TOptions O =
      Parse({"--signing-keys", "/etc/k", "--write-tokens", "/etc/t", "--read-auth", "signed",
             "--allowed-hosts", "localhost:8080, 127.0.0.1:8080", "--allowed-hosts", "[::1]:8080"});
  EXPECT_EQ(O.SigningKeys, "/etc/k");
  EXPECT_EQ(O.WriteTokens, "/etc/t");
  EXPECT_TRUE(O.Server.Access.Auth.ReadSigned);
  EXPECT_EQ(O.Server.Access.AllowedHosts,
            (std::vector<std::string>{"localhost:8080", "127.0.0.1:8080", "[::1]:8080"}));
}

TEST(Options, ReadsTheConnectionAndBodyLimits) {
  TOptions D = Parse({});
  EXPECT_EQ(D.Server.Limits.MaxHeaderFields, 100u);
  EXPECT_EQ(D.Server.Limits.MaxConnectionsPerAddress, 256u);
  EXPECT_EQ(D.Server.Limits.IPv6Prefix, 64u);
  // 1u << 30 is 1073741824, the number the help text shows for this budget.
  EXPECT_EQ(D.Server.Limits.BodyBudget, 1u << 30);
  EXPECT_EQ(D.Server.Limits.BodyBudgetShare, 10u);
  EXPECT_EQ(D.Server.Limits.MinBodyRate, 1024u);
  EXPECT_EQ(D.Server.Limits.BodyRateWindow.count(), 30);
  EXPECT_EQ(D.Server.Limits.StopDeadline.count(), 10);
  // Uses values at the edges. Zero is accepted for the connections per address, the body rate and
  // the stop deadline, while 100 and 128 are the largest share and prefix; 101 and 129 are refused
  // below.
  TOptions O = Parse({"--max-header-fields", "7", "--max-connections-per-address", "0",
                      "--body-budget", "5000", "--body-budget-share", "100", "--min-body-rate", "0",
                      "--body-rate-window", "2", "--stop-deadline", "0", "--ipv6-prefix", "128"});
  EXPECT_EQ(O.Server.Limits.MaxHeaderFields, 7u);
  EXPECT_EQ(O.Server.Limits.MaxConnectionsPerAddress, 0u);
  EXPECT_EQ(O.Server.Limits.BodyBudget, 5000u);
  EXPECT_EQ(O.Server.Limits.BodyBudgetShare, 100u);
  EXPECT_EQ(O.Server.Limits.MinBodyRate, 0u);
  EXPECT_EQ(O.Server.Limits.BodyRateWindow.count(), 2);
  EXPECT_EQ(O.Server.Limits.StopDeadline.count(), 0);
  EXPECT_EQ(O.Server.Limits.IPv6Prefix, 128u);
  // The "=" spelling keeps option and value in one string, so each case is a single argument.
  for (const char* Bad :
       {"--max-header-fields=0", "--body-budget=0", "--body-rate-window=0", "--ipv6-prefix=0",
        "--ipv6-prefix=129", "--body-budget-share=0", "--body-budget-share=101"})
    EXPECT_THROW(Parse({Bad}), EUsageError) << Bad;
}

// The help text shows each default as the configuration has it, and where GET endpoints run.
TEST(Options, HelpShowsTheConfigurationsDefaults) {
  // The text as one line: the library wraps it to the terminal's width.
  std::string Help;
  // Squeezes each run of whitespace to one space and drops leading whitespace, so a phrase broken
  // as "(default", newline, indent, "1000;" is found as "(default 1000;". The cast is needed
  // because std::isspace is undefined for negative char values.
  for (char C : UsageText())
    if (!std::isspace(static_cast<unsigned char>(C)) || (!Help.empty() && Help.back() != ' '))
      Help += std::isspace(static_cast<unsigned char>(C)) ? ' ' : C;
  // Entries that end in ";" check the default but leave the range after it free to change.
  for (const char* Shown :
       {"(default 127.0.0.1:8080)", "(default 67108864; from 0 to 9223372036854775807)",
        "(default 64; from 1 to 1024)", "(default 1073741824;", "(default 1000;", "(default 8192;",
        "(default 30;", "(default no-cache)", "GET endpoints whose calls prove",
        "(default the number of cores;"})
    EXPECT_NE(Help.find(Shown), std::string::npos) << Shown << "\n" << Help;
}

// The README's table of options gives each default that --help gives as a value (a number, an
// address, a word), so the two cannot drift apart.
TEST(Options, TheReadmeGivesTheDefaultsOfTheHelpText) {
  std::map<std::string, std::string> HelpDefaults;  // option -> its default as --help shows it
  std::string Option;
  std::string Text;
  // Files the default found in the text gathered for the current option. Only a single word
  // followed by ";" or ")" counts: "(default 1000; from" gives 1000, while "(default the number of
  // cores;" gives nothing, as a blank follows "the". With no option seen yet it does nothing.
  const auto Take = [&] {
    std::smatch M;
    if (!Option.empty() &&
        std::regex_search(Text, M, std::regex(R"(\(default ([^ :;)][^ ;)]*)[;)])")))
      HelpDefaults[Option] = M[1];
  };
  std::istringstream Usage(UsageText());
  for (std::string Line; std::getline(Usage, Line);) {
    std::smatch M;
    // Exactly two blanks before the dashes mark the start of an option's entry; deeper indented
    // lines belong to the entry above.
    if (std::regex_search(Line, M, std::regex(R"(^  --([a-z0-9-]+))"))) {
      // Must come before Option and Text are overwritten, since it files the entry that has just
      // ended.
      Take();
      Option = M[1];
      Text.clear();
    }
    // Lines are trimmed and joined with one blank, so a default wrapped onto the next line still
    // matches the pattern.
    Text += " " + std::regex_replace(Line, std::regex(R"(^ +| +$)"), "");
  }
  // No further option line follows the last entry, so it is filed here.
  Take();
  // Without this floor, a change in the help's layout that left the patterns matching nothing
  // would let the final loop pass with nothing compared.
  ASSERT_GE(HelpDefaults.size(), 15u);

  std::ifstream ReadmeFile(QUARNEL_README);
  ASSERT_TRUE(ReadmeFile) << QUARNEL_README;
  std::map<std::string, std::string> ReadmeDefaults;  // option -> the README's default cell
  for (std::string Line; std::getline(ReadmeFile, Line);) {
    std::smatch M;
    // Matches a table row by its first two cells: "| `--max-parts N` | `1000` |" gives max-parts
    // and 1000 once the backquotes are removed. If an option has several rows, the first one
    // counts.
    if (std::regex_search(Line, M, std::regex(R"(^\| `--([a-z0-9-]+)[^|]*\| ([^|]*) \|)")) &&
        !ReadmeDefaults.count(M[1]))
      ReadmeDefaults[M[1]] = std::regex_replace(std::string(M[2]), std::regex("`"), "");
  }
  // Goes by the help's options, so README rows whose default the help does not give as a single
  // word are not compared.
  for (const auto& [Name, Default] : HelpDefaults) {
    SCOPED_TRACE("--" + Name);
    // Has to precede the lookup below, because operator[] would add an empty entry for a name that
    // is not there.
    ASSERT_TRUE(ReadmeDefaults.count(Name)) << "the README's options table has no row";
    // Compares only the beginning of the cell, which may go on with an explanation after the
    // value.
    EXPECT_EQ(ReadmeDefaults[Name].substr(0, Default.size()), Default) << ReadmeDefaults[Name];
  }
}

TEST(Options, ReadsThePhotoRulesOffByDefault) {
  const Host::TPhotoRules Defaults = Parse({}).Server.Limits.Photo;
  EXPECT_FALSE(Defaults.CheckJpeg);
  EXPECT_FALSE(Defaults.StripMetadata);
  EXPECT_EQ(Defaults.MaxPixels, 50'000'000u);
  EXPECT_TRUE(Defaults.Widths.empty());
  EXPECT_EQ(Defaults.ThumbnailQuality, 82);
  const Host::TPhotoRules Set = Parse({"--check-jpeg", "--max-pixels", "1000", "--strip-metadata",
                                       "--widths", "640,160,320", "--thumbnail-quality", "90"})
                                    .Server.Limits.Photo;
  EXPECT_TRUE(Set.CheckJpeg);
  EXPECT_TRUE(Set.StripMetadata);
  EXPECT_EQ(Set.MaxPixels, 1000u);
  // The widths come back in ascending order, whatever order they were given in.
  EXPECT_EQ(Set.Widths, (std::vector<int>{160, 320, 640}));
  EXPECT_EQ(Set.ThumbnailQuality, 90);
  // Widths must be distinct, non-zero and separated by single commas. Every list here has two
  // elements, which the message relies on when it reads Bad[1].
  for (const auto& Bad : std::vector<std::vector<const char*>>{{"--widths", ""},
                                                               {"--widths", "0"},
                                                               {"--widths", "160,,320"},
                                                               {"--widths", "320,320"},
                                                               {"--widths", "10001"},
                                                               {"--widths", "160 320"},
                                                               {"--thumbnail-quality", "0"},
                                                               {"--thumbnail-quality", "101"},
                                                               {"--max-pixels", "0"}})
    EXPECT_THROW(Parse(Bad), EUsageError) << Bad[0] << " " << Bad[1];
}

TEST(Options, UnknownOwnPathNeedsAnExplicitModule) {
  // Like Parse, but with an empty default module, which stands for a host that cannot tell where
  // it is installed.
  auto ParseWithoutDefault = [](std::vector<const char*> AArgs) {
    AArgs.insert(AArgs.begin(), "quarnel-host");
    return ParseOptions(static_cast<int>(AArgs.size()), AArgs.data(), "", 1);
  };
  EXPECT_THROW(ParseWithoutDefault({}), EUsageError);
  EXPECT_EQ(ParseWithoutDefault({"--module", "a.so"}).Modules, std::vector<std::string>{"a.so"});
  // Describing a module and printing help do not serve, so neither needs a module to load.
  EXPECT_NO_THROW(ParseWithoutDefault({"--describe", "a.so"}));
  EXPECT_NO_THROW(ParseWithoutDefault({"--help"}));
}

}  // namespace
}  // namespace QuarnelHost
