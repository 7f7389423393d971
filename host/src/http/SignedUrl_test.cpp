/*
 * Checks the signed-URL functions bottom up: fixed vectors for the encoding and the MAC, tables
 * for parsing and path decoding, then whole URLs. The signature table mints its URLs with
 * `SignUrl`, alters many of them as text and asks `CheckSignature` for the verdict, so minting and
 * checking are tested against each other. Since a mistake shared by both would pass that way, one
 * signature is also written out and compared in two tests.
 */
#include "http/SignedUrl.h"

#include <gtest/gtest.h>

#include "rtl/SysUtils.h"

namespace QuarnelHost {
namespace {

// The key of the published test vector: the bytes 0x00 to 0x1f.
const std::string KEY_1 = "k1 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string KEY_2 = "k2 " + std::string(64, 'e');
constexpr std::int64_t EXPIRES = 1767225600;  // 2026-01-01T00:00:00Z
constexpr std::int64_t BEFORE = EXPIRES - 600;
constexpr std::uint64_t MAX = 1048576;

// Returns the set by value. Callers below use the pointer from `Find` within the same statement,
// because the temporary set is gone after it.
TSigningKeys Keys(const std::string& AText) { return TSigningKeys::Parse(AText, "keys"); }

// `AText` with its first `AFrom` replaced by `ATo`.
std::string Replaced(std::string AText, std::string_view AFrom, std::string_view ATo) {
  const std::size_t At = AText.find(AFrom);
  // A missing pattern fails the test, since the case would otherwise check an unaltered URL; the
  // test for npos below then avoids a `replace` that would throw.
  EXPECT_NE(At, std::string::npos) << AFrom << " in " << AText;
  return At == std::string::npos ? AText : AText.replace(At, AFrom.size(), ATo);
}

// The value of `sig` in `AUrl`.
std::string SigOf(const std::string& AUrl) { return AUrl.substr(AUrl.find("sig=") + 4); }

TEST(Base64Url, EncodesWithoutPaddingInTheUrlAlphabet) {
  // Lengths 0 to 6 pass through each remainder of three. The bytes fb ff reach both special
  // characters: their bits split into 111110 (`-`), 111111 (`_`) and 1111, filled up to 111100
  // (`8`). The zero bytes need an explicit length, as a plain literal would end at the first one.
  const std::pair<std::string, std::string> CASES[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto& [Bytes, Text] : CASES) EXPECT_EQ(Base64Url(Bytes), Text) << Text;
}

TEST(SignText, MatchesTheTestVector) {
  const std::string Text = SignedText("POST", "/images/cat/photo", EXPIRES, MAX, "k1");
  EXPECT_EQ(Text, "QSIG1\nPOST\n/images/cat/photo\n1767225600\n1048576\nk1");
  // Pins the MAC of the text checked just above, so a changed text and a changed MAC fail on
  // separate lines.
  EXPECT_EQ(SignText(*Keys(KEY_1).Find("k1"), Text), "HyH-LJPZKFb4_OojhQRU14bSGHccf1dal65lWGWuK6c");
  EXPECT_EQ(SignedText("DELETE", "/a", 5, std::nullopt, "k"), "QSIG1\nDELETE\n/a\n5\n\nk");
}

TEST(ParseSignedQuery, ReadsTheFourFieldsAndRefusesRepeats) {
  struct TCase {
    const char* Target;
    bool Signed;
    const char* Problem;  // empty when the fields can be checked
  };
  // A field counts by its exact name inside the query: `%73ig` and `SIG` leave the URL unsigned,
  // and `sig` behind `#` is no repeat. A repeat is refused even when both values are equal or one
  // is empty. The twenty nines exceed the 64-bit range, and `kid=k%31` fails because values are
  // not decoded.
  const TCase CASES[] = {
      {"/p?exp=10&max=20&kid=k1&sig=abc", true, ""},
      {"/p?sig=abc&kid=k1&exp=10", true, ""},
      {"/p?a=1&exp=10&&kid=k1&b&sig=abc&c=", true, ""},
      {"http://h:80/p?exp=10&kid=k1&sig=abc", true, ""},
      {"/p", false, ""},
      {"/p?exp=10&kid=k1", false, ""},
      {"/p?exp=10&kid=k1&%73ig=abc", false, ""},
      {"/p?exp=10&kid=k1&SIG=abc", false, ""},
      {"/p?exp=10&kid=k1&sig=abc#sig=x", true, ""},
      {"/p?exp=10&kid=k1&sig=abc&sig=abc", true, "the query gives sig more than once"},
      {"/p?sig=&exp=10&kid=k1&sig=abc", true, "the query gives sig more than once"},
      {"/p?exp=10&exp=10&kid=k1&sig=abc", true, "the query gives exp more than once"},
      {"/p?exp=10&max=1&max=1&kid=k1&sig=abc", true, "the query gives max more than once"},
      {"/p?exp=10&kid=k1&kid=k1&sig=abc", true, "the query gives kid more than once"},
      {"/p?exp=10&sig=abc", true, "a signed URL needs exp and kid beside sig"},
      {"/p?kid=k1&sig=abc", true, "a signed URL needs exp and kid beside sig"},
      {"/p?exp=&kid=k1&sig=abc", true, "exp is not a whole number of seconds"},
      {"/p?exp=-10&kid=k1&sig=abc", true, "exp is not a whole number of seconds"},
      {"/p?exp=+10&kid=k1&sig=abc", true, "exp is not a whole number of seconds"},
      {"/p?exp=1e3&kid=k1&sig=abc", true, "exp is not a whole number of seconds"},
      {"/p?exp=99999999999999999999&kid=k1&sig=abc", true, "exp is not a whole number of seconds"},
      {"/p?exp=10&max=&kid=k1&sig=abc", true, "max is not a whole number of bytes"},
      {"/p?exp=10&max=-1&kid=k1&sig=abc", true, "max is not a whole number of bytes"},
      {"/p?exp=10&kid=k%31&sig=abc", true, "kid is not a key id"},
      {"/p?exp=10&kid=&sig=abc", true, "kid is not a key id"},
  };
  for (const TCase& C : CASES) {
    SCOPED_TRACE(C.Target);
    const TSignedQuery Query = ParseSignedQuery(C.Target);
    EXPECT_EQ(Query.Signed, C.Signed);
    EXPECT_EQ(Query.Problem, C.Problem);
  }
  const TSignedQuery Query = ParseSignedQuery("/p?x=y&exp=0010&max=20&kid=k1&sig=abc");
  EXPECT_EQ(Query.Expires, 10);
  EXPECT_EQ(Query.MaxBytes, 20u);
  EXPECT_EQ(Query.KeyId, "k1");
  EXPECT_EQ(Query.Signature, "abc");
  // An absent `max` stays an empty optional and does not become 0.
  EXPECT_FALSE(ParseSignedQuery("/p?exp=1&kid=k&sig=").MaxBytes);
}

TEST(SignedPath, DecodesEscapesButNotAnEscapedSlash) {
  // `+` stays a plus, since it stands for a space in form queries and not in a path. The zero byte
  // row gives its length, 8 + 1 + 6 = 15, because a literal would end at the zero. An escaped
  // slash is refused in both letter cases.
  const std::pair<const char*, std::optional<std::string>> CASES[] = {
      {"/images/cat/photo", "/images/cat/photo"},
      {"/images/my%20cat/photo?exp=1", "/images/my cat/photo"},
      {"/images/%63%61t/photo", "/images/cat/photo"},
      {"/images/a+b/photo", "/images/a+b/photo"},
      {"/images/%00/photo", std::string("/images/\0/photo", 15)},
      {"http://h:8080/images/x/photo?y", "/images/x/photo"},
      {"HTTPS://h", "/"},
      {"/images/a%2Fb/photo", std::nullopt},
      {"/images/a%2fb/photo", std::nullopt},
      {"/images/%zz/photo", std::nullopt},
      {"/images/%2", std::nullopt},
  };
  for (const auto& [Target, Path] : CASES) EXPECT_EQ(SignedPath(Target), Path) << Target;
}

// One row of the signature table: a request, the keys in force, the time, and what its
// signature shows.
struct TSignatureCase {
  const char* Name;
  std::string Method;
  std::string Target;
  // The defaults from here on stand for the normal case. They fill in from the right, so a row
  // that expects another verdict has to name keys and time as well.
  std::string KeyText = KEY_1 + "\n" + KEY_2;
  std::int64_t Now = BEFORE;
  TSignatureVerdict Verdict = TSignatureVerdict::Valid;
};

std::string Signed(std::string_view APath, std::string_view AMethod,
                   std::optional<std::uint64_t> AMax = MAX, const std::string& AKeyText = KEY_1,
                   std::string_view AKid = "k1", std::int64_t AExpires = EXPIRES) {
  // `AKid` must be in `AKeyText`: `Find` gives a null pointer for an unknown id, and the result is
  // dereferenced here.
  return SignUrl(APath, AMethod, AExpires, AMax, AKid, *Keys(AKeyText).Find(AKid));
}

TEST(CheckSignature, SignatureTable) {
  using V = TSignatureVerdict;
  const std::string Post = Signed("/images/cat/photo", "POST");
  const std::string Delete = Signed("/images/cat/photo", "DELETE", std::nullopt);
  const std::string Get = Signed("/images/cat/photo", "GET", std::nullopt);
  // Signed with a plain space, to be compared with a request that sends `%20`.
  const std::string Spaced = Signed("/images/my cat/photo", "POST");
  const std::string ByKey2 = Signed("/images/cat/photo", "POST", MAX, KEY_2, "k2");
  const std::string Sig = SigOf(Post);
  // Changes the first character to one that surely differs and keeps the length, so the comparison
  // of bytes decides and not the length check.
  const std::string OtherSig = std::string(1, Sig[0] == 'A' ? 'B' : 'A') + Sig.substr(1);
  // An altered `kid` gives Mismatch when the other key is held and UnknownKey when it is not. A
  // repeated `sig` is Malformed even if one copy is right. The expiry second itself, 1767225600,
  // still passes, and one second later does not. The rotation rows show that the order of the keys
  // does not matter and that removing a key ends its URLs.
  const TSignatureCase CASES[] = {
      {"good", "POST", Post},
      {"good without max", "DELETE", Delete},
      {"good, at the second it expires", "POST", Post, KEY_1, EXPIRES},
      {"exp altered", "POST", Replaced(Post, "exp=1767225600", "exp=1767225601"), KEY_1, BEFORE,
       V::Mismatch},
      {"exp with leading zeros is the same number", "POST", Replaced(Post, "exp=", "exp=00")},
      {"max altered", "POST", Replaced(Post, "max=1048576", "max=1048577"), KEY_1, BEFORE,
       V::Mismatch},
      {"max removed", "POST", Replaced(Post, "max=1048576&", ""), KEY_1, BEFORE, V::Mismatch},
      {"max added", "DELETE", Replaced(Delete, "&kid", "&max=1&kid"), KEY_1, BEFORE, V::Mismatch},
      {"kid altered to another key held", "POST", Replaced(Post, "kid=k1", "kid=k2"),
       KEY_1 + "\n" + KEY_2, BEFORE, V::Mismatch},
      {"kid altered to an unknown key", "POST", Replaced(Post, "kid=k1", "kid=k9"), KEY_1, BEFORE,
       V::UnknownKey},
      {"sig altered", "POST", Replaced(Post, Sig, OtherSig), KEY_1, BEFORE, V::Mismatch},
      {"sig cut short", "POST", Post.substr(0, Post.size() - 1), KEY_1, BEFORE, V::Mismatch},
      {"sig empty", "POST", Replaced(Post, Sig, ""), KEY_1, BEFORE, V::Mismatch},
      {"another method", "DELETE", Post, KEY_1, BEFORE, V::Mismatch},
      {"a read signature for a write", "POST", Get, KEY_1, BEFORE, V::Mismatch},
      {"HEAD goes with GET", "HEAD", Get},
      {"another path", "POST", Replaced(Post, "/cat/", "/dog/"), KEY_1, BEFORE, V::Mismatch},
      {"another path by one letter's case", "POST", Replaced(Post, "/cat/", "/Cat/"), KEY_1, BEFORE,
       V::Mismatch},
      {"percent-encoded path against its decoded form", "POST",
       Replaced(Spaced, "my cat", "my%20cat")},
      {"needless escapes decode to the signed path", "POST", Replaced(Post, "cat", "%63a%74")},
      {"an escaped slash", "POST", Replaced(Post, "cat", "c%2Fat"), KEY_1, BEFORE, V::Malformed},
      {"sig repeated", "POST", Post + "&sig=" + Sig, KEY_1, BEFORE, V::Malformed},
      {"sig repeated, a wrong one first", "POST", Replaced(Post, "?", "?sig=AAAA&"), KEY_1, BEFORE,
       V::Malformed},
      {"exp repeated", "POST", Post + "&exp=1767225600", KEY_1, BEFORE, V::Malformed},
      {"unknown parameters around the fields", "POST",
       Replaced(Post, "?", "?w=100&utm=x&") + "&cb=17"},
      {"absolute form", "POST", "http://127.0.0.1:8080" + Post},
      {"expired", "POST", Post, KEY_1, EXPIRES + 1, V::Expired},
      {"expired and altered", "POST", Replaced(Post, "max=1048576", "max=1"), KEY_1, EXPIRES + 1,
       V::Mismatch},
      {"rotation: the new key added beside the old", "POST", Post, KEY_2 + "\n" + KEY_1},
      {"rotation: a URL of the new key", "POST", ByKey2, KEY_2 + "\n" + KEY_1},
      {"rotation: the old key retired", "POST", Post, KEY_2, BEFORE, V::UnknownKey},
      {"rotation: the new key alone", "POST", ByKey2, KEY_2},
      {"no signature", "POST", "/images/cat/photo?exp=1&kid=k1", KEY_1, BEFORE, V::Absent},
  };
  for (const TSignatureCase& C : CASES) {
    SCOPED_TRACE(C.Name);
    const TSignatureCheck Check = CheckSignature(Keys(C.KeyText), C.Method, C.Target, C.Now);
    EXPECT_EQ(Check.Verdict, C.Verdict) << C.Target;
    // `Problem` must be filled for Malformed and empty for the other verdicts.
    EXPECT_EQ(Check.Problem.empty(), C.Verdict != V::Malformed) << Check.Problem;
  }
  EXPECT_EQ(CheckSignature(Keys(KEY_1), "POST", Post, BEFORE).MaxBytes, MAX);
  EXPECT_FALSE(CheckSignature(Keys(KEY_1), "DELETE", Delete, BEFORE).MaxBytes);
}

TEST(SignUrl, AppendsTheFieldsToTheQuery) {
  const std::string Key = *Keys(KEY_1).Find("k1");
  // Covers four ways to join: no query, a query, one ending in `&` and an empty one; none may
  // double a separator.
  const std::pair<const char*, const char*> CASES[] = {
      {"http://h/images/cat/photo", "http://h/images/cat/photo?exp="},
      {"/images/cat/photo?w=1", "/images/cat/photo?w=1&exp="},
      {"/images/cat/photo?w=1&", "/images/cat/photo?w=1&exp="},
      {"/images/cat/photo?", "/images/cat/photo?exp="},
  };
  for (const auto& [Url, Start] : CASES) {
    const std::string Minted = SignUrl(Url, "POST", EXPIRES, MAX, "k1", Key);
    EXPECT_TRUE(rtl::StartsText(Minted, Start)) << Minted;
    EXPECT_EQ(CheckSignature(Keys(KEY_1), "POST", Minted, BEFORE).Verdict, TSignatureVerdict::Valid)
        << Minted;
  }
  // Same input as in the SignText vector, hence the same signature, now inside the full URL.
  EXPECT_EQ(SignUrl("/images/cat/photo", "POST", EXPIRES, MAX, "k1", Key),
            "/images/cat/photo?exp=1767225600&max=1048576&kid=k1"
            "&sig=HyH-LJPZKFb4_OojhQRU14bSGHccf1dal65lWGWuK6c");
  // Each row breaks one rule for the URL: a fragment, a field already there (two rows), an escaped
  // slash, an invalid escape.
  for (const char* Bad : {"/images/cat/photo#top", "/images/cat/photo?sig=x",
                          "/images/cat/photo?a=1&exp=5", "/images/a%2Fb/photo", "/images/%zz"})
    EXPECT_THROW(SignUrl(Bad, "POST", EXPIRES, MAX, "k1", Key), rtl::Exception) << Bad;
  EXPECT_THROW(SignUrl("/p", "post", EXPIRES, MAX, "k1", Key), rtl::Exception);
  EXPECT_THROW(SignUrl("/p", "POST", EXPIRES, MAX, "k 1", Key), rtl::Exception);
}

TEST(LogTarget, HidesEverySignatureAndKeepsTheRest) {
  // Everything but a `sig` value must come back byte for byte, including an empty parameter, a
  // trailing `&` and the fragment. `signature=1`, `xsig=2`, a bare `sig` and `sig=1` in the path
  // are no signature fields and stay.
  const std::pair<const char*, const char*> CASES[] = {
      {"/images/cat/photo", "/images/cat/photo"},
      {"/images/cat/photo?w=1", "/images/cat/photo?w=1"},
      {"/p?exp=1&kid=k1&sig=SECRET", "/p?exp=1&kid=k1&sig=-"},
      {"/p?sig=SECRET&exp=1&sig=OTHER&", "/p?sig=-&exp=1&sig=-&"},
      {"/p?a=1&&sig=SECRET#frag", "/p?a=1&&sig=-#frag"},
      {"/p?sig&signature=1&xsig=2", "/p?sig&signature=1&xsig=2"},
      {"/sig=1?q", "/sig=1?q"},
      {"http://h/p?sig=SECRET", "http://h/p?sig=-"},
  };
  for (const auto& [Target, Logged] : CASES) EXPECT_EQ(LogTarget(Target), Logged) << Target;
}

}  // namespace
}  // namespace QuarnelHost
