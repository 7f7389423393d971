// The host's module loader, through the built host: files it must refuse (each named in the
// message, with the reason, and a non-zero exit) and what --describe prints for the module.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "rtl/ModuleABI.h"
#include "support/HostProcess.h"

namespace {

using QuarnelHost::testing::FixtureModule;
using QuarnelHost::testing::RunProgram;

// Runs the built host as a child process for each check and judges it only by exit code, standard
// output and standard error. A table of refusals feeds one parameterized test, which turns a row
// into a command line and looks for the file name and the reason in the error text. The remaining
// tests run single commands: a load that fails after a good one, the JSON description, and the
// version and option handling. Tests share no state, so their order does not matter.
struct TRefusal {
  const char* Name;
  std::vector<std::string> Modules;  // loaded in order; the last one is refused
  // Matched as a substring of standard error, so a row may hold just the telling part of a longer
  // message.
  std::string Reason;
};

// GoogleTest finds this through the namespace of TRefusal and uses it to print the parameter;
// without it a failure would show the struct's raw bytes.
void PrintTo(const TRefusal& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class LoaderRefuses : public testing::TestWithParam<TRefusal> {};

TEST_P(LoaderRefuses, NamingTheFileAndTheReason) {
  const TRefusal& Case = GetParam();
  for (const char* Mode : {"--module", "--describe"}) {
    // A row with two modules is refused because of what was loaded before, so it runs under
    // --module only.
    if (std::string(Mode) == "--describe" && Case.Modules.size() > 1) continue;
    // Port 0 lets the system pick a free port, so a run cannot collide with another process.
    std::vector<std::string> Command{QUARNEL_HOST_PATH, "--listen", "127.0.0.1:0"};
    // The flag is repeated before every file: {echo, echo} becomes "--module echo --module echo",
    // which keeps the load order.
    for (const std::string& M : Case.Modules) Command.insert(Command.end(), {Mode, M});
    auto Result = RunProgram(Command);
    EXPECT_NE(Result.ExitCode, 0) << Mode;
    EXPECT_EQ(Result.Stdout, "") << Mode;
    // Built from the last module, so a message that blames an earlier one fails the test.
    const std::string Expected = "quarnel-host: cannot load module " + Case.Modules.back() + ": ";
    EXPECT_NE(Result.Stderr.find(Expected), std::string::npos) << Mode << "\n" << Result.Stderr;
    EXPECT_NE(Result.Stderr.find(Case.Reason), std::string::npos) << Mode << "\n" << Result.Stderr;
  }
}

// The Name of a row ends the test's name, as in
// Files/LoaderRefuses.NamingTheFileAndTheReason/TextFile, so it must be unique and hold only
// letters, digits and underscores. The ABI and record-size rows compute their numbers from
// ModuleABI.h: the expected texts give the fixture's ABI as one above the host's and its record as
// 8 bytes larger, and they follow any change to the header.
INSTANTIATE_TEST_SUITE_P(
    Files, LoaderRefuses,
    testing::Values(
        TRefusal{"TextFile",
                 {QUARNEL_FIXTURES_DIR "/not-a-module.txt"},
                 "is not a loadable shared library"},
        TRefusal{"MissingFile", {QUARNEL_FIXTURES_DIR "/no-such-module.so"}, "No such file"},
        TRefusal{"LibraryWithoutExports",
                 {FixtureModule("noexports")},
                 "it does not export Initialize (not a module?)"},
        TRefusal{"InitializeThrows",
                 {FixtureModule("throwing")},
                 "its Initialize failed: the fixture refuses to start"},
        TRefusal{"DesignTimePackage", {FixtureModule("designonly")}, "it is a design-time package"},
        TRefusal{"RequiredLibraryMissing",
                 {FixtureModule("missingrequire")},
                 "it requires the package 'quarnel-nowhere' (libquarnel-nowhere.so), which is not "
                 "loaded"},
        TRefusal{"NotInModuleList",
                 {FixtureModule("unrecorded")},
                 "it has not recorded itself in the runtime's module list"},
        TRefusal{"OtherModuleAbi",
                 {FixtureModule("otherabi")},
                 "it was built for module ABI " + std::to_string(rtl::MODULE_ABI_VERSION + 1) +
                     ", this host reads " + std::to_string(rtl::MODULE_ABI_VERSION)},
        TRefusal{"OtherRecordSize",
                 {FixtureModule("otherrecordsize")},
                 "its module record has " + std::to_string(sizeof(rtl::TLibModule) + 8) +
                     " bytes where this host reads " + std::to_string(sizeof(rtl::TLibModule))},
        TRefusal{"SameModuleTwice",
                 {FixtureModule("echo"), FixtureModule("echo")},
                 "it is loaded already"},
        TRefusal{"DuplicateRoute",
                 {FixtureModule("echo"), FixtureModule("duplicate")},
                 "route GET /fixture/nothing of TFixtureCopy.GetNothing is already served by "
                 "TFixtureResource.GetNothing"}),
    [](const testing::TestParamInfo<TRefusal>& AInfo) { return AInfo.param.Name; });

// The second module fails, yet the line that echo writes when finalized must appear, which shows
// that the host unwinds earlier loads before it exits.
TEST(LoaderRefuses, AFailedLoadFinalizesTheModulesLoadedBefore) {
  auto Result =
      RunProgram({QUARNEL_HOST_PATH, "--listen", "127.0.0.1:0", "--module", FixtureModule("echo"),
                  "--module", QUARNEL_FIXTURES_DIR "/not-a-module.txt"});
  EXPECT_EQ(Result.ExitCode, 1);
  EXPECT_NE(Result.Stderr.find("fixture module finalized"), std::string::npos) << Result.Stderr;
}

TEST(Describe, PrintsTheModuleDeclarations) {
  auto Result = RunProgram({QUARNEL_HOST_PATH, "--describe", QUARNEL_TEST_MODULE_PATH});
  // Fatal, because parsing the output of a failed run would throw and hide the host's own message.
  ASSERT_EQ(Result.ExitCode, 0) << Result.Stderr;
  auto Doc = nlohmann::json::parse(Result.Stdout);
  const auto& Package = Doc["package"];
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(Package["flags"], (nlohmann::json{"RunOnly", "PackageModule"}));
  EXPECT_EQ(Package["requires"], (nlohmann::json{"mime", "hostapi", "rtl"}));
  EXPECT_EQ(Package["contains"][0],
            (nlohmann::json{{"name", "Quarnel"}, {"flags", {"MainUnit", "PackageUnit"}}}));
  const auto& Units = Package["units"];
  // Guards the index Size - 2 below.
  ASSERT_GE(Units.size(), 3u);
  EXPECT_EQ(Units.front(), "SysInit");
  EXPECT_EQ(Units[Units.size() - 2], "ImagesResource");
  EXPECT_EQ(Units.back(), "Quarnel");
  EXPECT_EQ(Doc["version"]["fileVersion"], "1.0.0.0");
  EXPECT_EQ(Doc["version"]["productName"], "Quarnel");

  ASSERT_EQ(Doc["resources"].size(), 1u);
  const auto& Images = Doc["resources"][0];
  EXPECT_EQ(Images["className"], "TImagesResource1");
  EXPECT_EQ(Images["resourceName"], "images");
  // Comparing the whole array fixes the order of the routes and fails on an additional one.
  EXPECT_EQ(Images["routes"], nlohmann::json::parse(R"([
      {"method": "GET", "path": "/images/{item}/photo", "endpoint": "GetItemPhoto"},
      {"method": "POST", "path": "/images/{item}/photo", "endpoint": "PostItemPhoto"},
      {"method": "DELETE", "path": "/images/{item}/photo", "endpoint": "DeleteItemPhoto"}])"));
  EXPECT_EQ(Images["form"]["name"], "ImagesResource1");
  // A parsed object does not remember the order of its keys, so this proves names and values only;
  // the order is checked on the raw text.
  EXPECT_EQ(Images["form"]["properties"],
            (nlohmann::json{{"OldCreateOrder", "False"}, {"Height", "300"}, {"Width", "600"}}));
  // Properties keep their stored order.
  EXPECT_LT(Result.Stdout.find("OldCreateOrder"), Result.Stdout.find("Height"));
  EXPECT_LT(Result.Stdout.find("Height"), Result.Stdout.find("Width"));
}

TEST(CommandLine, VersionAndUsageErrors) {
  auto Version = RunProgram({QUARNEL_HOST_PATH, "--version"});
  EXPECT_EQ(Version.ExitCode, 0);
  EXPECT_EQ(Version.Stdout, "quarnel-host 1.0.0.0\n");
  // Zero is outside the accepted range, and the message must name the option at fault.
  auto Bad = RunProgram({QUARNEL_HOST_PATH, "--threads", "0"});
  EXPECT_NE(Bad.ExitCode, 0);
  EXPECT_NE(Bad.Stderr.find("--threads"), std::string::npos) << Bad.Stderr;
}

}  // namespace
