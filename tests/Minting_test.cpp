// Minting signed URLs the ways users do: `quarnel-host sign`, each URL checked by the host's own
// verifier for the method and path it was minted for.
#include <gtest/gtest.h>

#include <ctime>

#include "http/SignedUrl.h"
#include "support/HostProcess.h"

namespace {

using namespace QuarnelHost;
using QuarnelHost::testing::RunProgram;
using rtl::testing::TTempDir;
using rtl::testing::WriteFile;

const std::string KEY_HEX = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

class Minting : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(KeysFile, "old " + std::string(64, 'f') + "\nk1 " + KEY_HEX); }

  QuarnelHost::testing::TProgramResult Sign(std::vector<std::string> AArgs) {
    AArgs.insert(AArgs.begin(), {QUARNEL_HOST_PATH, "sign"});
    return RunProgram(AArgs);
  }

  // What the host's verifier makes of `AUrl` for `AMethod` now.
  TSignatureCheck Check(const std::string& AMethod, const std::string& AUrl) {
    return CheckSignature(TSigningKeys::Load(KeysFile), AMethod, AUrl, std::time(nullptr));
  }

  TTempDir Dir;
  std::string KeysFile = Dir.File("signing-keys");
};

TEST_F(Minting, SignPrintsAURLTheHostTakes) {
  const std::int64_t Before = std::time(nullptr);
  const auto Result =
      Sign({"--signing-keys", KeysFile, "--kid", "k1", "--method", "post", "--expires-in", "600",
            "--max-bytes", "1048576", "http://127.0.0.1:8080/images/my%20cat/photo"});
  const std::int64_t After = std::time(nullptr);
  ASSERT_EQ(Result.ExitCode, 0) << Result.Stderr;
  ASSERT_FALSE(Result.Stdout.empty());
  EXPECT_EQ(Result.Stdout.back(), '\n');
  const std::string Url = Result.Stdout.substr(0, Result.Stdout.size() - 1);
  EXPECT_EQ(Url.rfind("http://127.0.0.1:8080/images/my%20cat/photo?exp=", 0), 0u) << Url;
  const TSignedQuery Query = ParseSignedQuery(Url);
  EXPECT_GE(Query.Expires, Before + 600);
  EXPECT_LE(Query.Expires, After + 600);
  EXPECT_EQ(Query.KeyId, "k1");
  const TSignatureCheck Post = Check("POST", Url);
  EXPECT_EQ(Post.Verdict, TSignatureVerdict::Valid);
  EXPECT_EQ(Post.MaxBytes, 1048576u);
  EXPECT_EQ(Check("DELETE", Url).Verdict, TSignatureVerdict::Mismatch);

  const auto Get = Sign({"--signing-keys", KeysFile, "--kid", "old", "--method", "GET",
                         "--expires-in", "60", "/images/cat/photo"});
  ASSERT_EQ(Get.ExitCode, 0) << Get.Stderr;
  const std::string GetUrl = Get.Stdout.substr(0, Get.Stdout.size() - 1);
  EXPECT_EQ(GetUrl.find("max="), std::string::npos);
  EXPECT_EQ(Check("HEAD", GetUrl).Verdict, TSignatureVerdict::Valid);
}

TEST_F(Minting, SignRefusesWhatItCannotMintAndShowsNoKey) {
  const std::string Url = "http://h/images/cat/photo";
  const struct {
    std::vector<std::string> Args;
    int ExitCode;
    std::string Message;
  } CASES[] = {
      {{"--signing-keys", KeysFile, "--method", "POST", "--expires-in", "60", Url},
       2,
       "sign needs --kid"},
      {{"--signing-keys", KeysFile, "--kid", "k1", "--method", "POST", "--expires-in", "60"},
       2,
       "sign needs exactly one URL"},
      {{"--signing-keys", KeysFile, "--kid", "k1", "--method", "HEAD", "--expires-in", "60", Url},
       2,
       "sign GET, which a HEAD is checked as"},
      {{"--signing-keys", KeysFile, "--kid", "k1", "--method", "DELETE", "--expires-in", "60",
        "--max-bytes", "10", Url},
       2,
       "--max-bytes is for POST only"},
      {{"--signing-keys", KeysFile, "--kid", "k1", "--method", "POST", "--expires-in", "0", Url},
       2,
       "--expires-in expects a whole number from 1 to"},
      {{"--signing-keys", KeysFile, "--kid", "k1", "--method", "POST", "--expires-in", "60",
        "--max-bytes", "-1", Url},
       2,
       "--max-bytes expects a whole number"},
      {{"--signing-keys", KeysFile, "--kid", "k2", "--method", "POST", "--expires-in", "60", Url},
       1,
       "has no key 'k2'"},
      {{"--signing-keys", Dir.File("none"), "--kid", "k1", "--method", "POST", "--expires-in", "60",
        Url},
       1,
       "cannot read the signing-key file"},
      {{"--signing-keys", KeysFile, "--kid", "k1", "--method", "POST", "--expires-in", "60",
        Url + "?sig=x"},
       1,
       "the URL to sign has a sig parameter already"},
  };
  for (const auto& C : CASES) {
    SCOPED_TRACE(C.Message);
    const auto Result = Sign(C.Args);
    EXPECT_EQ(Result.ExitCode, C.ExitCode);
    EXPECT_EQ(Result.Stdout, "");
    EXPECT_NE(Result.Stderr.find(C.Message), std::string::npos) << Result.Stderr;
    EXPECT_EQ(Result.Stderr.find(KEY_HEX.substr(0, 16)), std::string::npos) << Result.Stderr;
  }
  const auto Help = Sign({"--help"});
  EXPECT_EQ(Help.ExitCode, 0);
  EXPECT_NE(Help.Stdout.find("Usage: quarnel-host sign --signing-keys FILE"), std::string::npos);
}

}  // namespace
