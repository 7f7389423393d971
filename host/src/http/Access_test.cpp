/*
 * Tests the rules that decide whether a request may go on: which Host names are taken, which
 * origins may send a changing request, and how DecideAccess combines both with credentials. The
 * first two tests run a table against one function. The fixture behind the third writes a key
 * file, builds the credential store from it and signs URLs with the same key, so file, store and
 * signatures must agree. One fixed time serves both signing and deciding.
 */
#include "http/Access.h"

#include <gtest/gtest.h>

#include "http/SignedUrl.h"
#include "rtl/TestFiles.h"

namespace QuarnelHost {
namespace {

TEST(HostAllowed, TakesTheListedNamesOnTheirPorts) {
  // Two entries carry a port and two do not, and one is in mixed case; the rows depend on this
  // split between exact ports and any port.
  const std::vector<std::string> LISTED = {"localhost", "127.0.0.1:8080", "[::1]:8080",
                                           "Photos.Example"};
  const struct {
    const char* Host;
    bool Allowed;
  } CASES[] = {
      {"localhost", true},
      {"LOCALHOST:8080", true},  // a listed name without a port takes any port
      {"localhost:9", true},
      {"127.0.0.1:8080", true},
      {"127.0.0.1", false},  // a listed port must be given
      {"127.0.0.1:8081", false},
      {"[::1]:8080", true},
      {"[::1]", false},
      {"photos.example", true},
      {"photos.example.evil.test", false},
      {"evil.test", false},
      {"localhost.", false},
      {"", false},  // no Host (HTTP/1.0) names none
  };
  for (const auto& C : CASES) EXPECT_EQ(HostAllowed(LISTED, C.Host), C.Allowed) << C.Host;
  // An empty list turns the check off, so even an empty Host passes here, though the same Host is
  // refused in the table above.
  EXPECT_TRUE(HostAllowed({}, "anything"));
  EXPECT_TRUE(HostAllowed({}, ""));
}

TEST(OriginMayChange, RefusesChangesFromPagesOfUnlistedOrigins) {
  // LIST names one origin, ANY takes all of them and OFF does neither. The OFF row expects a POST
  // from a foreign page to pass, so a policy without origins refuses nothing.
  const TCorsPolicy LIST{false, {"https://good.example"}};
  const TCorsPolicy ANY{true, {}};
  const TCorsPolicy OFF{};
  const struct {
    const TCorsPolicy* Cors;
    const char* Method;
    const char* Origin;
    bool May;
  } CASES[] = {
      {&LIST, "POST", "https://good.example", true},
      {&LIST, "POST", "HTTPS://GOOD.EXAMPLE", true},
      {&LIST, "POST", "https://evil.example", false},
      {&LIST, "DELETE", "https://evil.example", false},
      {&LIST, "PUT", "https://evil.example", false},
      {&LIST, "POST", "null", false},
      {&LIST, "POST", "", true},  // no Origin: not a browser page (curl)
      {&LIST, "GET", "https://evil.example", true},
      {&LIST, "HEAD", "null", true},
      {&LIST, "OPTIONS", "https://evil.example", true},
      {&ANY, "POST", "https://evil.example", true},
      {&ANY, "POST", "null", true},
      {&OFF, "POST", "https://evil.example", true},
  };
  for (const auto& C : CASES)
    EXPECT_EQ(OriginMayChange(*C.Cors, C.Method, C.Origin), C.May)
        << C.Method << " from '" << C.Origin << "'";
}

// Members are initialized in the order they are declared, so KeysFile can use Dir. Store is
// optional because it can be built only after the constructor body has written the key file.
class DecideAccessTest : public testing::Test {
 protected:
  DecideAccessTest() {
    // 64 hex digits '5' are 32 bytes of 0x55, the letter 'U'. That makes k1 the same key as the 32
    // 'U' characters Signed uses; change one and the other must follow.
    rtl::testing::WriteFile(KeysFile, "k1 " + std::string(64, '5') + "\n");
    Store.emplace(KeysFile, "");
  }

  // The Host is a listed name with a port, which passes the bare "localhost" of the policy below.
  // Rows that are about something else therefore get past the Host check.
  TRequestHead Head(std::string AMethod, std::string ATarget) {
    TRequestHead H;
    H.Method = std::move(AMethod);
    H.Target = std::move(ATarget);
    H.Host = "localhost:8080";
    return H;
  }

  // The URL runs out 60 seconds after NOW, the time the decisions are made at, so it is still
  // valid in every row that uses it.
  std::string Signed(std::string_view AMethod, std::optional<std::uint64_t> AMax) {
    return SignUrl("/images/cat/photo", AMethod, NOW + 60, AMax, "k1", std::string(32, 'U'));
  }

  static constexpr std::int64_t NOW = 1767225600;
  rtl::testing::TTempDir Dir;
  std::string KeysFile = Dir.File("keys");
  std::optional<TCredentialStore> Store;
};

// The Evil row carries a valid signature and still expects "cross_origin", which shows that the
// origin is asked before the credentials.
TEST_F(DecideAccessTest, AsksHostThenOriginThenCredentials) {
  const TAccessPolicy POLICY{{"localhost"}, {}};
  const TCorsPolicy CORS{false, {"https://good.example"}};
  const std::string POST = Signed("POST", 100);
  struct TCase {
    const char* Name;
    TRequestHead Head;
    // With {false, false} a foreign Host goes on. With {true, false} it is still refused, yet the
    // POST to /health goes on without credentials.
    TAccessPlace Place;
    std::optional<std::string_view> Label;  // of the refusal; none: it goes on
    std::optional<std::uint64_t> BodyLimit;
  };
  TRequestHead OtherHost = Head("GET", "/images/cat/photo");
  OtherHost.Host = "rebound.evil.test";
  TRequestHead Evil = Head("POST", POST);
  Evil.Origin = "https://evil.example";
  TRequestHead Long = Head("POST", POST);
  Long.HasLength = true;
  // One byte over the 100 that the URL was signed for, so the announced length alone is enough to
  // refuse.
  Long.Length = 101;
  TRequestHead Token = Head("POST", "/images/cat/photo");
  Token.Authorization = "Bearer whatever";
  const TCase CASES[] = {
      {"OpenRead", Head("GET", "/images/cat/photo"), {}, std::nullopt, std::nullopt},
      {"OtherHost", OtherHost, {}, "misdirected", std::nullopt},
      {"OtherHostOnTheMetricsListener", OtherHost, {false, false}, std::nullopt, std::nullopt},
      {"OtherHostOfAHostRoute", OtherHost, {true, false}, "misdirected", std::nullopt},
      {"UnlistedOriginBeforeCredentials", Evil, {}, "cross_origin", std::nullopt},
      {"SignedPost", Head("POST", POST), {}, std::nullopt, 100},
      {"SignedPostTooLong", Long, {}, "body_too_large", std::nullopt},
      {"PostWithoutCredentials",
       Head("POST", "/images/cat/photo"),
       {},
       "unauthorized",
       std::nullopt},
      {"TokensAreNotConfigured", Token, {}, "forbidden", std::nullopt},
      {"HostRoute", Head("POST", "/health"), {true, false}, std::nullopt, std::nullopt},
  };
  // The store's key, as the signatures above use it.
  ASSERT_EQ(*Store->Current().Keys->Find("k1"), std::string(32, 'U'));
  for (const TCase& C : CASES) {
    const TAccessDecision D = DecideAccess(POLICY, CORS, &*Store, C.Head, C.Place, NOW);
    // No refusal becomes an empty optional, so one comparison covers both whether the request was
    // refused and under which label.
    EXPECT_EQ(D.Refusal ? std::optional<std::string_view>(RefusalRow(D.Refusal->Kind).Label)
                        : std::nullopt,
              C.Label)
        << C.Name;
    EXPECT_EQ(D.BodyLimit, C.BodyLimit) << C.Name;
  }
  // Without a host list, origins or a store, the unsigned POST refused as "unauthorized" above
  // goes on: a null store asks for no credentials.
  const TAccessDecision Open =
      DecideAccess({}, {}, nullptr, Head("POST", "/images/cat/photo"), {}, NOW);
  EXPECT_FALSE(Open.Refusal);
}

}  // namespace
}  // namespace QuarnelHost
