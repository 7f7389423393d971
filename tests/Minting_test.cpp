// Minting signed URLs the ways users do: `quarnel-host sign`, and the README's Python and Node
// snippets as they stand there, each URL checked by the host's own verifier for the method and
// path it was minted for; and the README's test vector.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <sstream>

#include "http/SignedUrl.h"
#include "rtl/SysUtils.h"
#include "support/HostProcess.h"

namespace {

using namespace QuarnelHost;
using QuarnelHost::testing::RunProgram;
using rtl::testing::ReadFile;
using rtl::testing::TTempDir;
using rtl::testing::WriteFile;

// Mints URLs by running the sign command and the README's code as child processes, then verifies
// them in this process with the host's own functions. The fixture writes a key file that both the
// command and the verifier read. The README tests cut their code and test vector out of the
// document at run time, append a small driver to each snippet and hand it to its interpreter, so
// an edit to the README is tested without a change here. This key, 64 hex digits for 32 bytes,
// serves both groups.
const std::string KEY_HEX = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Gives each test its own temporary directory with a fresh key file.
class Minting : public ::testing::Test {
 protected:
  // Two keys, one per line as "id key", so that tests can show that --kid picks the right one; the
  // id k2 is left out on purpose for the refusal test.
  void SetUp() override { WriteFile(KeysFile, "old " + std::string(64, 'f') + "\nk1 " + KEY_HEX); }

  // Takes the arguments by value because the program and its subcommand are inserted in front of
  // them.
  QuarnelHost::testing::TProgramResult Sign(std::vector<std::string> AArgs) {
    AArgs.insert(AArgs.begin(), {QUARNEL_HOST_PATH, "sign"});
    return RunProgram(AArgs);
  }

  // What the host's verifier makes of `AUrl` for `AMethod` now.
  TSignatureCheck Check(const std::string& AMethod, const std::string& AUrl) {
    // Reads the file again and uses the current time on each call, so a URL passes only while its
    // lifetime lasts.
    return CheckSignature(TSigningKeys::Load(KeysFile), AMethod, AUrl, std::time(nullptr));
  }

  // Must stay above KeysFile: members are initialized in declaration order, and the path is made
  // from this directory.
  TTempDir Dir;
  std::string KeysFile = Dir.File("signing-keys");
};

TEST_F(Minting, SignPrintsAURLTheHostTakes) {
  // The child reads the clock at some moment between Before and After, so the expiry can only be
  // bounded. With 1000 and 1002 around the run, it must lie from 1600 to 1602.
  const std::int64_t Before = std::time(nullptr);
  // The method is given in lower case but verified as POST below, so the command has to sign the
  // upper-case form.
  const auto Result =
      Sign({"--signing-keys", KeysFile, "--kid", "k1", "--method", "post", "--expires-in", "600",
            "--max-bytes", "1048576", "http://127.0.0.1:8080/images/my%20cat/photo"});
  const std::int64_t After = std::time(nullptr);
  ASSERT_EQ(Result.ExitCode, 0) << Result.Stderr;
  // Stops here on empty output, since back() and the size minus one need at least one character.
  ASSERT_FALSE(Result.Stdout.empty());
  EXPECT_EQ(Result.Stdout.back(), '\n');
  const std::string Url = Result.Stdout.substr(0, Result.Stdout.size() - 1);
  // rfind from position 0 can match only at the start, which makes this a prefix test. It also
  // shows that %20 is neither decoded nor escaped a second time.
  EXPECT_EQ(Url.rfind("http://127.0.0.1:8080/images/my%20cat/photo?exp=", 0), 0u) << Url;
  const TSignedQuery Query = ParseSignedQuery(Url);
  EXPECT_GE(Query.Expires, Before + 600);
  EXPECT_LE(Query.Expires, After + 600);
  EXPECT_EQ(Query.KeyId, "k1");
  const TSignatureCheck Post = Check("POST", Url);
  EXPECT_EQ(Post.Verdict, TSignatureVerdict::Valid);
  EXPECT_EQ(Post.MaxBytes, 1048576u);
  // The method is part of the signed text, so the same URL fails for another one.
  EXPECT_EQ(Check("DELETE", Url).Verdict, TSignatureVerdict::Mismatch);

  // Signs with the other key, without a host in the URL and without a size limit, so no max
  // parameter may appear.
  const auto Get = Sign({"--signing-keys", KeysFile, "--kid", "old", "--method", "GET",
                         "--expires-in", "60", "/images/cat/photo"});
  ASSERT_EQ(Get.ExitCode, 0) << Get.Stderr;
  const std::string GetUrl = Get.Stdout.substr(0, Get.Stdout.size() - 1);
  EXPECT_EQ(GetUrl.find("max="), std::string::npos);
  EXPECT_EQ(Check("HEAD", GetUrl).Verdict, TSignatureVerdict::Valid);
}

// Mistakes on the command line exit with 2; a key, key file or URL that turns out unusable exits
// with 1.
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
    // Nothing may reach standard output, where a calling script would take it for a URL.
    EXPECT_EQ(Result.Stdout, "");
    EXPECT_NE(Result.Stderr.find(C.Message), std::string::npos) << Result.Stderr;
    // Looks for the first 16 digits only, so a message that quotes just the beginning of the key
    // is caught too.
    EXPECT_EQ(Result.Stderr.find(KEY_HEX.substr(0, 16)), std::string::npos) << Result.Stderr;
  }
  const auto Help = Sign({"--help"});
  EXPECT_EQ(Help.ExitCode, 0);
  EXPECT_NE(Help.Stdout.find("Usage: quarnel-host sign --signing-keys FILE"), std::string::npos);
}

// The README's section on who may write.
std::string WhoMayWrite() {
  const std::string Readme = ReadFile(QUARNEL_README);
  // The leading newline ties the match to the start of a line.
  const std::size_t Start = Readme.find("\n## Who may write\n");
  EXPECT_NE(Start, std::string::npos);
  // The search for the next heading starts one character on, or it would find this heading again.
  // Headings of level three do not match and stay inside. If no further section follows, the count
  // becomes huge and substr stops at the end of the text.
  return Readme.substr(Start, Readme.find("\n## ", Start + 1) - Start);
}

// The text of the section's first fenced block that opens with "```" + `AOpening`.
std::string Block(const std::string& ASection, const std::string& AOpening) {
  // The opening may run past the fence line: "text\nkey id" selects the text block whose first
  // line begins with "key id".
  const std::size_t Start = ASection.find("```" + AOpening);
  EXPECT_NE(Start, std::string::npos) << AOpening;
  // Skips only the fence line, so text matched beyond it, such as "key id", stays in the result.
  const std::size_t Body = ASection.find('\n', Start) + 1;
  return ASection.substr(Body, ASection.find("```", Body) - Body);
}

// The test vector's lines, "name   value", by name.
std::map<std::string, std::string> TestVector() {
  std::map<std::string, std::string> Fields;
  std::istringstream Lines(Block(WhoMayWrite(), "text\nkey id"));
  for (std::string Line; std::getline(Lines, Line);) {
    // Two spaces end the name, so a name with a single space stays whole: "key id   k1" splits at
    // 6 into "key id" and "k1". A line without such a gap, even a blank one, makes substr throw.
    const std::size_t Gap = Line.find("  ");
    Fields[rtl::Trim(Line.substr(0, Gap))] = rtl::Trim(Line.substr(Gap));
  }
  return Fields;
}

// A README snippet run with a line that mints one URL, at the time `ANow` when given.
struct TSnippet {
  const char* Name;
  // Also decides which fenced block and which command-line flag RunSnippet uses.
  std::string Program;
  std::string Code;  // the driver: mints with the arguments now, url, method, kid, key, ...
};

// Arguments arrive as strings in the order RunSnippet passes them, and an empty one means not
// given. A given time replaces the interpreter's clock; Date.now counts milliseconds, hence the
// factor 1000. Python's argv starts with "-c" and Node's with its own path, so both drivers skip
// one entry. The Python driver imports only sys and relies on the snippet to import time.
const TSnippet SNIPPETS[] = {
    {"Python", "python3",
     "import sys\n"
     "now, url, method, kid, key, expires_in, max_bytes = sys.argv[1:]\n"
     "if now: time.time = lambda: float(now)\n"
     "print(sign_url(url, method, kid, key, int(expires_in), int(max_bytes) if max_bytes else "
     "None))\n"},
    {"Node", "node",
     "const [now, url, method, kid, key, expiresIn, maxBytes] = process.argv.slice(1);\n"
     "if (now) Date.now = () => Number(now) * 1000;\n"
     "console.log(signUrl(url, method, kid, key, Number(expiresIn), "
     "maxBytes ? Number(maxBytes) : undefined));\n"},
};

std::string RunSnippet(const TSnippet& ASnippet, const std::vector<std::string>& AArgs) {
  const std::string Source =
      Block(WhoMayWrite(), ASnippet.Program == std::string("node") ? "js\n" : "python\n");
  // The snippet comes first, so that its function exists when the driver calls it; Node takes
  // inline code with -e in place of -c.
  std::vector<std::string> Command{ASnippet.Program, "-c", Source + "\n" + ASnippet.Code};
  if (ASnippet.Program == std::string("node")) Command[1] = "-e";
  Command.insert(Command.end(), AArgs.begin(), AArgs.end());
  const auto Result = RunProgram(Command);
  EXPECT_EQ(Result.ExitCode, 0) << ASnippet.Name << ": " << Result.Stderr;
  // Keeps the first line without its newline, ready to compare as a URL.
  return Result.Stdout.substr(0, Result.Stdout.find('\n'));
}

TEST(ReadmeTestVector, IsWhatTheHostSignsAndTakes) {
  // Fields are read with at(), so a line missing from the README ends the test with an exception
  // and not with an empty value.
  const auto V = TestVector();
  const TSigningKeys Keys = TSigningKeys::Parse(V.at("key id") + " " + V.at("key"), "README");
  const std::string& Key = *Keys.Find(V.at("key id"));
  const std::int64_t Exp = std::stoll(V.at("exp"));
  const std::uint64_t Max = std::stoull(V.at("max"));
  // The signature is checked by itself before the whole URL, so a failure shows whether the
  // signing or the assembly of the URL differs.
  EXPECT_EQ(SignText(Key, SignedText(V.at("method"), V.at("path"), Exp, Max, V.at("key id"))),
            V.at("sig"));
  EXPECT_EQ(SignUrl(V.at("path"), V.at("method"), Exp, Max, V.at("key id"), Key), V.at("URL"));
  // Checks at exactly the expiry time, which must still count as valid.
  const TSignatureCheck Check = CheckSignature(Keys, V.at("method"), V.at("URL"), Exp);
  EXPECT_EQ(Check.Verdict, TSignatureVerdict::Valid);
  EXPECT_EQ(Check.MaxBytes, Max);
}

TEST(ReadmeSnippets, ReproduceTheTestVector) {
  const auto V = TestVector();
  for (const TSnippet& Snippet : SNIPPETS) {
    SCOPED_TRACE(Snippet.Name);
    // The snippets take a lifetime, not an expiry. Setting the clock 600 seconds before the
    // vector's exp and asking for 600 gives that exp again.
    const std::string Now = std::to_string(std::stoll(V.at("exp")) - 600);
    EXPECT_EQ(RunSnippet(Snippet, {Now, V.at("path"), V.at("method"), V.at("key id"), V.at("key"),
                                   "600", V.at("max")}),
              V.at("URL"));
  }
}

TEST(ReadmeSnippets, MintURLsTheHostTakes) {
  // 40 + 64 hex digits make a key of 52 bytes, which shows that the snippets do not depend on a
  // 32-byte key.
  const std::string Hex = std::string(40, '5') + KEY_HEX;
  const TSigningKeys Keys = TSigningKeys::Parse("app-2026.1 " + Hex, "keys");
  for (const TSnippet& Snippet : SNIPPETS) {
    SCOPED_TRACE(Snippet.Name);
    // The URL has a query already, so exp must be joined with "&". The empty first argument leaves
    // the real clock in place.
    const std::string Delete =
        RunSnippet(Snippet, {"", "http://127.0.0.1:8080/images/my%20cat/photo?w=1", "DELETE",
                             "app-2026.1", Hex, "60", ""});
    EXPECT_EQ(Delete.rfind("http://127.0.0.1:8080/images/my%20cat/photo?w=1&exp=", 0), 0u);
    EXPECT_EQ(CheckSignature(Keys, "DELETE", Delete, std::time(nullptr)).Verdict,
              TSignatureVerdict::Valid)
        << Delete;
    EXPECT_EQ(CheckSignature(Keys, "POST", Delete, std::time(nullptr)).Verdict,
              TSignatureVerdict::Mismatch);
    // The path holds letters outside ASCII, so snippet and host must agree on the bytes that are
    // signed.
    const std::string Post =
        RunSnippet(Snippet, {"", "/images/Größe/photo", "POST", "app-2026.1", Hex, "60", "5000"});
    const TSignatureCheck Check = CheckSignature(Keys, "POST", Post, std::time(nullptr));
    EXPECT_EQ(Check.Verdict, TSignatureVerdict::Valid) << Post;
    EXPECT_EQ(Check.MaxBytes, 5000u);
  }
}

}  // namespace
