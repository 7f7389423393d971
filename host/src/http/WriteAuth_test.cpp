/*
 * Checks the authorization decision by running tables of request heads through NeedOf and
 * Authorize, and a table of refusals through RefusalOf to the finished HTTP answer. Credentials
 * builds what the host holds and Signed what a client presents; both parse the same key text,
 * which is what lets the signatures verify. The time is a fixed NOW handed to Authorize instead of
 * the clock, so the expiry rows give the same result on every run. The tests share constants only
 * and may run in any order.
 */
#include "http/WriteAuth.h"

#include <gtest/gtest.h>

#include "http/SignedUrl.h"

namespace QuarnelHost {
namespace {

const std::string KEY = std::string(64, '7');
const std::string TOKEN = "app-server.Token_42";
constexpr std::int64_t EXPIRES = 1767225600;
// A minute before EXPIRES, so a URL signed with the default expiry is still good, while one signed
// for NOW - 1 is a second too old.
constexpr std::int64_t NOW = EXPIRES - 60;
constexpr std::uint64_t MAX = 1000;

// The credential kinds a host may be configured with.
enum class TKinds { None, Keys, Tokens, Both };

// A kind that is not chosen leaves its pointer null, which is how Authorize tells that the host
// has no such credentials.
TCredentials Credentials(TKinds AKinds) {
  TCredentials C;
  if (AKinds == TKinds::Keys || AKinds == TKinds::Both)
    C.Keys = std::make_shared<const TSigningKeys>(TSigningKeys::Parse("k1 " + KEY, "keys"));
  if (AKinds == TKinds::Tokens || AKinds == TKinds::Both)
    C.Tokens = std::make_shared<const TWriteTokens>(TWriteTokens::Parse(TOKEN, "tokens"));
  return C;
}

// Signs for one fixed path, so rows differ by method, max and expiry. The defaults give an
// unexpired URL without a body limit.
std::string Signed(std::string_view AMethod, std::optional<std::uint64_t> AMax = std::nullopt,
                   std::int64_t AExpires = EXPIRES) {
  // Kept in a local because Find's result is dereferenced in the next statement and the key set
  // has to outlive that use.
  const TSigningKeys Keys = TSigningKeys::Parse("k1 " + KEY, "keys");
  return SignUrl("/images/cat/photo", AMethod, AExpires, AMax, "k1", *Keys.Find("k1"));
}

// Covers the gate alone, without any signature or token: the same method changes its need with the
// configured kinds, ReadSigned and whether the route belongs to a module. POST needs nothing under
// None, Write under Keys, and nothing again on a host route.
TEST(NeedOf, WritesNeedCredentialsOnceAnyKindIsConfigured) {
  struct TCase {
    TKinds Kinds;
    bool ReadSigned;
    const char* Method;
    bool ModuleRoute;
    TAuthNeed Need;
  };
  using N = TAuthNeed;
  const TCase CASES[] = {
      {TKinds::None, false, "POST", true, N::Nothing},
      {TKinds::None, false, "DELETE", true, N::Nothing},
      {TKinds::Keys, false, "POST", true, N::Write},
      {TKinds::Tokens, false, "DELETE", true, N::Write},
      {TKinds::Both, false, "PUT", true, N::Write},
      {TKinds::Both, false, "PATCH", true, N::Write},
      {TKinds::Both, false, "GET", true, N::Nothing},
      {TKinds::Both, false, "HEAD", true, N::Nothing},
      {TKinds::Both, false, "OPTIONS", true, N::Nothing},
      {TKinds::Keys, true, "GET", true, N::Read},
      {TKinds::Keys, true, "HEAD", true, N::Read},
      {TKinds::Keys, true, "OPTIONS", true, N::Nothing},
      {TKinds::Keys, true, "POST", true, N::Write},
      {TKinds::Keys, true, "GET", false, N::Nothing},
      {TKinds::Keys, false, "POST", false, N::Nothing},
  };
  // The row's inputs are streamed into the failure message, since the loop gives the rows no
  // names.
  for (const TCase& C : CASES)
    EXPECT_EQ(NeedOf({C.ReadSigned}, Credentials(C.Kinds).WriteAuth(), C.Method, C.ModuleRoute),
              C.Need)
        << C.Method << " kinds " << static_cast<int>(C.Kinds) << " read-signed " << C.ReadSigned
        << " module " << C.ModuleRoute;
}

// One row of the who-needs-what table: the host's configuration, a request head and the
// decision.
struct TDecisionCase {
  const char* Name;
  TKinds Kinds;
  bool ReadSigned;
  std::string Method;
  std::string Target;
  std::string Authorization;
  std::optional<std::uint64_t> ContentLength;
  TAuthRefusal Refusal;
  // Left empty, the text is not compared; the test still requires a refusal to have some
  // description and an accepted request to have none.
  std::string Description = "";
  std::optional<std::uint64_t> BodyLimit = std::nullopt;
};

// Each row goes through the whole decision, so the table also fixes which credential wins when two
// are presented: a held token beats an expired URL, and a valid URL beats a wrong token.
TEST(Authorize, WhoNeedsWhat) {
  using R = TAuthRefusal;
  const std::string Plain = "/images/cat/photo";
  // Two rows are cut from this URL at "kid=" and "&sig": one puts k2 in place of what lies between
  // them, the other repeats the tail to give sig twice. Both depend on SignUrl writing kid before
  // sig.
  const std::string Post = Signed("POST", MAX);
  // Without a max, a length of 1u << 30 still goes on and BodyLimit stays unset. The rows that try
  // a POST signature on DELETE and GET use it too, so no limit can interfere.
  const std::string PostNoMax = Signed("POST");
  const std::string Delete = Signed("DELETE");
  // Also used for the HEAD row, which must be accepted with a signature made for GET.
  const std::string Get = Signed("GET");
  // Genuinely signed but past its expiry, so the rows using it reach Expired and not the Forbidden
  // of a bad signature.
  const std::string Old = Signed("POST", MAX, NOW - 1);
  const std::string Bearer = "Bearer " + TOKEN;
  const TDecisionCase CASES[] = {
      // No option set: everything is open, whatever a request carries.
      {"open POST", TKinds::None, false, "POST", Plain, "", 10, R::None},
      {"open DELETE", TKinds::None, false, "DELETE", Plain, "", {}, R::None},
      {"open POST with a wrong token", TKinds::None, false, "POST", Plain, "Bearer x", 10, R::None},
      // Signing keys.
      {"POST without credentials", TKinds::Keys, false, "POST", Plain, "", 10, R::NoCredentials,
       "this request needs a signed URL"},
      {"POST signed", TKinds::Keys, false, "POST", Post, "", 10, R::None, "", MAX},
      {"POST signed, at its max", TKinds::Keys, false, "POST", Post, "", MAX, R::None, "", MAX},
      {"POST signed, over its max", TKinds::Keys, false, "POST", Post, "", MAX + 1, R::OverMax,
       "the request body is longer than the 1000 bytes the signed URL allows"},
      {"POST signed, chunked", TKinds::Keys, false, "POST", Post, "", {}, R::None, "", MAX},
      {"POST signed without max", TKinds::Keys, false, "POST", PostNoMax, "", 1u << 30, R::None},
      {"DELETE signed", TKinds::Keys, false, "DELETE", Delete, "", {}, R::None},
      {"DELETE with a POST URL",
       TKinds::Keys,
       false,
       "DELETE",
       PostNoMax,
       "",
       {},
       R::Forbidden,
       "the signature does not match this method and path"},
      {"POST expired", TKinds::Keys, false, "POST", Old, "", 10, R::Expired,
       "the signed URL has expired"},
      {"POST with an unknown key", TKinds::Keys, false, "POST",
       Post.substr(0, Post.find("kid=")) + "kid=k2" + Post.substr(Post.find("&sig")), "", 10,
       R::Forbidden, "the signed URL names a key this host does not hold"},
      {"POST with sig twice", TKinds::Keys, false, "POST", Post + Post.substr(Post.find("&sig")),
       "", 10, R::Forbidden, "the signed URL is malformed: the query gives sig more than once"},
      {"POST with a token, no tokens configured", TKinds::Keys, false, "POST", Plain, Bearer, 10,
       R::Forbidden, "the bearer token is not valid"},
      {"GET stays open", TKinds::Keys, false, "GET", Plain, "", {}, R::None},
      {"OPTIONS stays open", TKinds::Keys, true, "OPTIONS", Plain, "", {}, R::None},
      {"a host route stays open", TKinds::Keys, true, "GET", "/health", "", {}, R::None},
      // Tokens.
      {"POST with the token", TKinds::Tokens, false, "POST", Plain, Bearer, 1u << 30, R::None},
      {"POST with the scheme in lower case", TKinds::Tokens, false, "POST", Plain,
       "bearer " + TOKEN, 10, R::None},
      {"POST with blanks before the token", TKinds::Tokens, false, "POST", Plain,
       "Bearer   " + TOKEN, 10, R::None},
      {"POST with a wrong token", TKinds::Tokens, false, "POST", Plain, Bearer + "x", 10,
       R::Forbidden, "the bearer token is not valid"},
      {"POST with an empty token", TKinds::Tokens, false, "POST", Plain, "Bearer", 10, R::Forbidden,
       "the bearer token is not valid"},
      {"POST with another scheme", TKinds::Tokens, false, "POST", Plain, "Basic dXNlcjpwdw==", 10,
       R::NoCredentials, "this request needs a bearer token"},
      {"POST with a scheme that only starts like Bearer", TKinds::Tokens, false, "POST", Plain,
       "Bearer" + TOKEN, 10, R::NoCredentials},
      {"POST signed, no keys configured", TKinds::Tokens, false, "POST", Post, "", 10, R::Forbidden,
       "the signed URL names a key this host does not hold"},
      // Both kinds: either credential will do.
      {"POST without credentials, both", TKinds::Both, false, "POST", Plain, "", 10,
       R::NoCredentials, "this request needs a signed URL or a bearer token"},
      {"DELETE with the token and no URL",
       TKinds::Both,
       false,
       "DELETE",
       Plain,
       Bearer,
       {},
       R::None},
      {"POST with the token sets no max", TKinds::Both, false, "POST", Post, Bearer, MAX + 1,
       R::None},
      {"POST signed with a wrong token", TKinds::Both, false, "POST", Post, "Bearer x", 10, R::None,
       "", MAX},
      {"POST expired with a wrong token", TKinds::Both, false, "POST", Old, "Bearer x", 10,
       R::Expired, "the signed URL has expired"},
      {"POST expired with the token", TKinds::Both, false, "POST", Old, Bearer, 10, R::None},
      // Signed reads.
      {"GET unsigned", TKinds::Keys, true, "GET", Plain, "", {}, R::NoCredentials},
      {"GET signed", TKinds::Keys, true, "GET", Get, "", {}, R::None},
      {"HEAD with the GET URL", TKinds::Keys, true, "HEAD", Get, "", {}, R::None},
      {"GET with a POST URL", TKinds::Keys, true, "GET", PostNoMax, "", {}, R::Forbidden},
      {"GET with the token", TKinds::Both, true, "GET", Plain, Bearer, {}, R::None},
  };
  for (const TDecisionCase& C : CASES) {
    SCOPED_TRACE(C.Name);
    // The request holds views into C, which outlives the call. ModuleRoute is derived from the
    // target: /health is the one path in the table treated as the host's own.
    const TAuthDecision D = Authorize(
        {C.ReadSigned}, Credentials(C.Kinds),
        {C.Method, C.Target, C.Authorization, C.ContentLength, C.Target != "/health"}, NOW);
    EXPECT_EQ(D.Refusal, C.Refusal);
    if (!C.Description.empty()) {
      EXPECT_EQ(D.Description, C.Description);
    }
    // Holds in both directions, so a refusal without a text fails even in rows that give no
    // expected description.
    EXPECT_EQ(D.Description.empty(), C.Refusal == R::None);
    // Compared in every row, so a refusal that carried a body limit, or a token that picked up the
    // max of the URL beside it, would fail.
    EXPECT_EQ(D.BodyLimit, C.BodyLimit);
    // No description repeats a credential.
    EXPECT_EQ(D.Description.find(TOKEN), std::string::npos);
    // Takes everything after "sig=", 4 characters long, to the end of the URL. The value comes
    // from Post in every row, including those that present another URL.
    EXPECT_EQ(D.Description.find(Post.substr(Post.find("sig=") + 4)), std::string::npos);
  }
}

// Follows a refusal through both steps, RefusalOf and then RefusalAnswer, because a wrong row in
// the kind table shows only in the final status, label and headers.
TEST(RefusalOf, AnswersEachRefusalWithItsRowOfTheRefusalTable) {
  struct TCase {
    TAuthRefusal Refusal;
    int Status;
    std::string_view Label;
    bool Challenge;
  };
  // Forbidden and Expired expect the same answer; at this level only their descriptions tell them
  // apart.
  const TCase CASES[] = {
      {TAuthRefusal::NoCredentials, 401, "unauthorized", true},
      {TAuthRefusal::Forbidden, 403, "forbidden", false},
      {TAuthRefusal::Expired, 403, "forbidden", false},
      {TAuthRefusal::OverMax, 413, "body_too_large", false},
  };
  for (const TCase& C : CASES) {
    // The placeholder "why" must come out unchanged in the JSON body, which shows that RefusalOf
    // passes the decision's own description on.
    const TAnswer Answer = RefusalAnswer(RefusalOf({C.Refusal, "why", std::nullopt}));
    EXPECT_EQ(Answer.Status, C.Status) << C.Label;
    EXPECT_EQ(Answer.Refusal, C.Label);
    // An absent header is expected to read as an empty string, so the rows without a challenge
    // also check that none is sent.
    EXPECT_EQ(Answer.Response->GetHeaders().GetValue("WWW-Authenticate"),
              C.Challenge ? "Bearer" : "")
        << C.Label;
    EXPECT_EQ(Answer.Response->GetBody().GetJSON().at("description"), "why") << C.Label;
  }
}

}  // namespace
}  // namespace QuarnelHost
