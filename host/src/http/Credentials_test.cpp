/*
 * Checks the parsers of the two secret files and the store that rereads them. The parser tests
 * feed text straight to Parse and look at what is held or at the message thrown, including that no
 * message shows a secret. The store tests write real files into a temporary directory, build a
 * store on them, change the files and call Reload, then compare what Current gives before and
 * after. The last test does this while other threads keep reading.
 */
#include "http/Credentials.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "rtl/SysUtils.h"
#include "rtl/TestFiles.h"

namespace QuarnelHost {
namespace {

using rtl::testing::TTempDir;
using rtl::testing::WriteFile;

const std::string HEX_A = std::string(64, 'a');
// 34 bytes counting up from 0x00, so longer than the minimum, with a zero byte in front and
// hexadecimal letters in both cases.
const std::string HEX_B = "000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F2021";

// The message `AParse` throws, or a failure when it throws nothing.
template <class TParse>
std::string ErrorOf(TParse&& AParse) {
  try {
    AParse();
  } catch (const rtl::Exception& E) {
    return E.Message();
  }
  ADD_FAILURE() << "nothing thrown";
  return {};
}

// The lengths 64 and 65 stand on either side of the limit. The "ä" is refused because its bytes
// lie outside the ASCII ranges that IsKeyId tests.
TEST(IsKeyId, TakesUnreservedCharactersOnly) {
  for (const std::string& Good :
       {std::string("k1"), std::string("2026-01"), std::string("a.b_c~d"), std::string(64, 'x')})
    EXPECT_TRUE(IsKeyId(Good)) << Good;
  for (const std::string& Bad :
       {std::string(), std::string("a b"), std::string("a/b"), std::string("a%31"),
        std::string("a&b"), std::string("ä"), std::string(65, 'x')})
    EXPECT_FALSE(IsKeyId(Bad)) << Bad;
}

TEST(SigningKeys, ReadsSeveralKeysWithCommentsAndBlankLines) {
  // The text mixes a CRLF ending, a leading tab, two tabs as separator and trailing blanks, all of
  // which must vanish from ids and keys.
  const TSigningKeys Keys = TSigningKeys::Parse(
      "# keys of the upload service\n\nk1 " + HEX_A + "\r\n\tk2\t\t" + HEX_B + "  \n", "keys");
  EXPECT_EQ(Keys.Size(), 2u);
  ASSERT_NE(Keys.Find("k1"), nullptr);
  EXPECT_EQ(*Keys.Find("k1"), std::string(32, '\xaa'));
  ASSERT_NE(Keys.Find("k2"), nullptr);
  EXPECT_EQ(Keys.Find("k2")->size(), 34u);
  // The length is given because the first byte is zero, at which a plain C string would end.
  EXPECT_EQ(Keys.Find("k2")->substr(0, 3), std::string("\x00\x01\x02", 3));
  EXPECT_EQ(Keys.Find("k3"), nullptr);
  EXPECT_EQ(Keys.Find("K1"), nullptr);
}

TEST(SigningKeys, RefusesWhatIsNotAKeyAndNeverShowsOne) {
  const std::pair<std::string, std::string> CASES[] = {
      {"k1", "signing-key file 'keys', line 1: the key of 'k1' is not an even number"},
      {"k1 " + HEX_A.substr(1), "line 1: the key of 'k1' is not an even number"},
      {"k1 " + HEX_A.substr(2) + "zz", "line 1: the key of 'k1' is not an even number"},
      {"k1 " + HEX_A + " extra", "line 1: the key of 'k1' is not an even number"},
      {"k/1 " + HEX_A, "line 1: expected KEY_ID HEX_KEY"},
      {"\n\nk1 " + HEX_A.substr(2),
       "line 3: the key of 'k1' has 31 bytes; a key needs at least 32"},
      {"k1 " + HEX_A + "\nk1 " + HEX_B, "line 2: the key id 'k1' is given twice"},
      {"", "signing-key file 'keys' holds no key"},
      {"# only a comment\n\n", "signing-key file 'keys' holds no key"},
  };
  for (const auto& [Text, Message] : CASES) {
    SCOPED_TRACE(Text);
    // The capture makes a new reference because a lambda could not capture a structured binding
    // directly before C++20.
    const std::string Error = ErrorOf([&Text = Text] { TSigningKeys::Parse(Text, "keys"); });
    EXPECT_NE(Error.find(Message), std::string::npos) << Error;
    // Sixteen digits are enough to find a leak even where the message would carry only part of a
    // key.
    EXPECT_EQ(Error.find(HEX_A.substr(0, 16)), std::string::npos) << Error;
    EXPECT_EQ(Error.find(HEX_B.substr(0, 16)), std::string::npos) << Error;
  }
}

TEST(SigningKeys, NamesAFileThatCannotBeRead) {
  TTempDir Dir;
  EXPECT_EQ(
      ErrorOf([&] { TSigningKeys::Load(Dir.File("missing")); }),
      "cannot read the signing-key file '" + Dir.File("missing") + "': No such file or directory");
}

// One token is written plain and one as its hash, and both are presented in plain form. The third
// entry shows that the prefix may be in upper case.
TEST(WriteTokens, HoldsEachTokenWrittenPlainOrHashed) {
  // sha256 of "s3cret-token_1".
  const TWriteTokens Tokens = TWriteTokens::Parse(
      "# app servers\nplain.Token~1+/==\r\n\n"
      "sha256:92a8d5f304c4a0d0379998f335db2b66ca0d612b5302d4f99a011fcfe2e82e4b\n"
      "SHA256:" +
          std::string(64, '0') + "\n",
      "tokens");
  EXPECT_EQ(Tokens.Size(), 3u);
  for (const char* Held : {"plain.Token~1+/==", "s3cret-token_1"})
    EXPECT_TRUE(Tokens.Holds(Held)) << Held;
  // Near misses in padding, case, length and a trailing blank must fail, since Holds neither trims
  // nor folds. The hash from the file must fail as well, with and without its prefix, or reading
  // the file would be enough to write.
  for (const char* Not : {"", "plain.Token~1+/=", "plain.token~1+/==", "plain.Token~1+/== ",
                          "s3cret-token_", "s3cret-token_12",
                          "sha256:92a8d5f304c4a0d0379998f335db2b66ca0d612b5302d4f99a011fcfe2e82e4b",
                          "92a8d5f304c4a0d0379998f335db2b66ca0d612b5302d4f99a011fcfe2e82e4b"})
    EXPECT_FALSE(Tokens.Holds(Not)) << Not;
}

// A blank, a colon and a leading "=" each break the token form. The hash cases have 63 digits, 64
// characters with "zz" at the end, and none at all.
TEST(WriteTokens, RefusesWhatIsNotATokenAndNeverShowsOne) {
  const std::pair<std::string, std::string> CASES[] = {
      {"two words", "token file 'tokens', line 1: expected a token"},
      {"ok\ntok:en", "line 2: expected a token"},
      {"=abc", "line 1: expected a token"},
      {"sha256:" + std::string(63, 'a'), "line 1: sha256: must be followed by 64 hexadecimal"},
      {"sha256:" + std::string(62, 'a') + "zz", "line 1: sha256: must be followed by 64"},
      {"sha256:", "line 1: sha256: must be followed by 64"},
      {"", "token file 'tokens' holds no token"},
  };
  for (const auto& [Text, Message] : CASES) {
    SCOPED_TRACE(Text);
    const std::string Error = ErrorOf([&Text = Text] { TWriteTokens::Parse(Text, "tokens"); });
    EXPECT_NE(Error.find(Message), std::string::npos) << Error;
    for (const char* Secret : {"words", "tok:en", "=abc", "aaaaaaaa"})
      EXPECT_EQ(Error.find(Secret), std::string::npos) << Error;
  }
}

class CredentialStoreTest : public testing::Test {
 protected:
  // Dir must stay declared first, because the initializers of the two file names call it.
  TTempDir Dir;
  std::string KeysFile = Dir.File("keys");
  std::string TokensFile = Dir.File("tokens");
};

TEST_F(CredentialStoreTest, AFileThatDoesNotParseKeepsWhatWasInForce) {
  WriteFile(KeysFile, "k1 " + HEX_A);
  WriteFile(TokensFile, "first");
  TCredentialStore Store(KeysFile, TokensFile);
  // This copy shares ownership of the first sets, so they can still be asked after the reloads
  // below have replaced them.
  const TCredentials Before = Store.Current();
  ASSERT_TRUE(Before.Keys && Before.Tokens);

  // The key is cut to 31 bytes while the token file stays valid, so a single reload shows one kind
  // kept and the other replaced.
  WriteFile(KeysFile, "k2 " + HEX_A.substr(2));
  WriteFile(TokensFile, "second");
  const std::vector<std::string> Problems = Store.Reload();
  ASSERT_EQ(Problems.size(), 1u);
  EXPECT_EQ(Problems[0], "signing-key file '" + KeysFile +
                             "', line 1: the key of 'k2' has 31 bytes; a key needs at least 32; "
                             "the ones read before stay in force");
  TCredentials After = Store.Current();
  EXPECT_NE(After.Keys->Find("k1"), nullptr);
  EXPECT_TRUE(After.Tokens->Holds("second"));
  EXPECT_FALSE(After.Tokens->Holds("first"));
  // What a request took before the reload stays as it was.
  EXPECT_TRUE(Before.Tokens->Holds("first"));

  WriteFile(KeysFile, "k2 " + HEX_B);
  // Now the roles swap: the keys parse and the token file is gone. A file that cannot be read must
  // keep the old set just as one that does not parse does.
  std::filesystem::remove(TokensFile);
  ASSERT_EQ(Store.Reload().size(), 1u);
  After = Store.Current();
  EXPECT_EQ(After.Keys->Find("k1"), nullptr);
  EXPECT_NE(After.Keys->Find("k2"), nullptr);
  EXPECT_TRUE(After.Tokens->Holds("second"));
}

TEST_F(CredentialStoreTest, AKindWithoutAFileStaysOff) {
  WriteFile(TokensFile, "t");
  TCredentialStore Store("", TokensFile);
  EXPECT_EQ(Store.Current().Keys, nullptr);
  EXPECT_TRUE(Store.Current().WriteAuth());
  EXPECT_TRUE(Store.WriteAuth());
  // The empty path is skipped without an attempt to read, so it yields no message and the slot
  // stays null.
  EXPECT_TRUE(Store.Reload().empty());
  EXPECT_EQ(Store.Current().Keys, nullptr);
  TCredentialStore None("", "");
  EXPECT_FALSE(None.Current().WriteAuth());
  EXPECT_FALSE(None.WriteAuth());
}

// The keys are valid and load first; the blanks in the token line then make the constructor throw.
// At construction there is no earlier set to fall back on, unlike in Reload.
TEST_F(CredentialStoreTest, AFileThatDoesNotParseAtStartStopsTheStart) {
  WriteFile(KeysFile, "k1 " + HEX_A);
  WriteFile(TokensFile, "not a token");
  EXPECT_THROW(TCredentialStore(KeysFile, TokensFile), rtl::Exception);
}

// Readers that take the credentials while the files are reread never see a half-made set.
TEST_F(CredentialStoreTest, ReadersDuringReloadsSeeOneWholeSet) {
  WriteFile(KeysFile, "k1 " + HEX_A + "\nk2 " + HEX_A);
  TCredentialStore Store(KeysFile, "");
  std::atomic<bool> Done{false};
  std::atomic<int> Torn{0};
  std::vector<std::thread> Readers;
  for (int N = 0; N < 4; ++N)
    Readers.emplace_back([&] {
      while (!Done) {
        const TCredentials Now = Store.Current();
        // Each version of the file has two keys, one of them "k2", so any other size or a missing
        // "k2" would mean a set seen half made. Readers just count, and the main thread checks the
        // sum after joining them.
        if (!Now.Keys || Now.Keys->Size() != 2 || !Now.Keys->Find("k2")) ++Torn;
      }
    });
  for (int Round = 0; Round < 300; ++Round) {
    // The first id alternates between "k0" and "k1". Writing and reloading happen in this one
    // thread, so Reload does not meet a file that is still being written.
    WriteFile(KeysFile, "k" + std::to_string(Round % 2) + " " + HEX_A + "\nk2 " + HEX_B);
    // A fatal assertion would return here with the threads still joinable, and destroying them
    // would end the process.
    EXPECT_TRUE(Store.Reload().empty());
  }
  // Must come before the joins, as the readers loop until they see it.
  Done = true;
  for (std::thread& T : Readers) T.join();
  EXPECT_EQ(Torn, 0);
}

}  // namespace
}  // namespace QuarnelHost
