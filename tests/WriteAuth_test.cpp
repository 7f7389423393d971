// Who may write, against the running host with the test module (store QUARNEL_TEST_STORE): what
// each method needs under each option set, signed URLs end to end (their refusals answered from
// the head, before 100 Continue and before any body byte), bearer tokens, DELETE beside a
// reader, the page-origin and Host checks, the secrets kept out of every log and answer, a
// reload of the credentials under load, and uploads to a URL `quarnel-host sign` minted.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <thread>

#include "http/SignedUrl.h"
#include "support/HostProcess.h"
#include "support/RawHttp.h"

namespace {

namespace fs = std::filesystem;
using namespace QuarnelHost;
using namespace QuarnelHost::testing;
using namespace rtl::testing;

// Both keys are 64 hex digits, 32 bytes. K2 differs from K1, so a URL whose kid is swapped between
// them names a held key and still fails to verify.
const std::string K1_HEX = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string K2_HEX = std::string(64, 'c');
// It is pasted between single quotes into a shell command by Sha256Hex, so it must hold no single
// quote.
const std::string TOKEN = "app-server.Token_42";
const std::string BOUNDARY = "----QuarnelAuthBoundary";

// Runs a one-line key file through the host's own parser, so the tests sign with the same bytes
// the host reads from that hex. The result of Find is dereferenced unchecked: AHex must be a key
// that Parse accepts. The kid "k" matters only inside this call.
std::string KeyBytes(const std::string& AHex) {
  return *TSigningKeys::Parse("k " + AHex, "keys").Find("k");
}

// A form whose photo part holds `APhoto`.
std::string Form(const std::string& APhoto) {
  // The CRLF before the closing boundary belongs to the delimiter and not to the photo, so the
  // stored file should equal APhoto byte for byte.
  return "--" + BOUNDARY +
         "\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"p.jpg\"\r\n"
         "Content-Type: image/jpeg\r\n\r\n" +
         APhoto + "\r\n--" + BOUNDARY + "--\r\n";
}

// A request that closes its connection, with `AFields` and, for a body, its length and the
// form's type.
std::string Request(const std::string& AMethod, const std::string& ATarget,
                    const std::vector<std::string>& AFields = {}, const std::string& ABody = "") {
  // PagesOfOtherOriginsAndOtherHostNamesAreRefused searches for the exact text of this Host field
  // and replaces it; change both together.
  std::string Text = AMethod + " " + ATarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const std::string& Field : AFields) Text += Field + "\r\n";
  // An empty ABody sends neither a type nor a length, which is how the GET, HEAD, DELETE and
  // OPTIONS requests are made.
  if (!ABody.empty())
    Text += "Content-Type: multipart/form-data; boundary=" + BOUNDARY +
            "\r\nContent-Length: " + std::to_string(ABody.size()) + "\r\n";
  return Text + "Connection: close\r\n\r\n" + ABody;
}

// Each test starts its own host, since the options under test are given on the command line. The
// store is one fixed directory that SetUp empties, so two of these tests must not run at the same
// time.
class WriteAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(QUARNEL_TEST_STORE);
    fs::create_directories(QUARNEL_TEST_STORE);
    // One key a line, as kid and hex. A test that needs other keys at start overwrites this file
    // before it calls Start.
    WriteFile(KeysFile, "# rotation: k2 is the new key\nk1 " + K1_HEX + "\nk2 " + K2_HEX + "\n");
    // The file holds the token's SHA-256 digest and not the token, so the host has to hash what a
    // client presents.
    WriteFile(TokensFile, "sha256:" + Sha256Hex(TOKEN) + "\n");
  }

  static std::string Sha256Hex(const std::string& AText) {
    // printf %s adds no newline, which would otherwise be hashed too and give another digest.
    // sha256sum prints the digest and then a file name, so the caller keeps the first 64
    // characters.
    const TProgramResult R = RunProgram({"/bin/sh", "-c", "printf %s '" + AText + "' | sha256sum"});
    return R.Stdout.substr(0, 64);
  }

  static std::string Stored(const std::string& AName) {
    return std::string(QUARNEL_TEST_STORE) + "/" + AName;
  }

  // A host with the test module and `AArgs`.
  static std::unique_ptr<THostProcess> Start(std::vector<std::string> AArgs) {
    // The module goes in front of the test's own options.
    AArgs.insert(AArgs.begin(), {"--module", QUARNEL_TEST_MODULE_PATH});
    return std::make_unique<THostProcess>(AArgs);
  }

  // `APath` signed for `AMethod` with key `AKid`, good for `AExpiresIn` seconds.
  static std::string Signed(const std::string& AMethod, const std::string& APath,
                            std::optional<std::uint64_t> AMax = std::nullopt,
                            std::int64_t AExpiresIn = 600, const std::string& AKid = "k1") {
    // Signs in this process, without asking the host. A negative AExpiresIn gives a correctly
    // signed URL that has already expired: -10 puts exp ten seconds in the past. Any AKid but "k1"
    // signs with K2's bytes.
    return SignUrl(APath, AMethod, std::time(nullptr) + AExpiresIn, AMax, AKid,
                   KeyBytes(AKid == "k1" ? K1_HEX : K2_HEX));
  }

  // Dir must stay declared before the two paths: members are initialized in declaration order, and
  // both initializers call Dir.File.
  TTempDir Dir;
  std::string KeysFile = Dir.File("signing-keys");
  std::string TokensFile = Dir.File("write-tokens");
};

const std::string PHOTO = "/images/cat/photo";
const std::string OTHER = "/images/other/photo";  // never stored: a DELETE let through finds 404

// The statuses tell the outcomes apart: 401 when no usable credential came, 403 when one came but
// does not admit the request, 405 when the method is not served, and 404 when a DELETE was let
// through to the absent item. A Basic header counts as no credential, hence 401. A URL signed for
// GET also admits HEAD.
TEST_F(WriteAuth, WhoNeedsWhatPerMethodAndOptionSet) {
  const std::string Bearer = "Authorization: Bearer " + TOKEN;
  struct TCase {
    std::string Method;
    std::string Target;
    std::vector<std::string> Fields;
    // Whether a form is sent along; its photo is "new", to tell it from the "stored photo" that
    // was there before.
    bool Body;
    int Status;
  };
  // The row that signs OTHER and then replaces the path with PHOTO keeps a genuine signature under
  // a path it was not made for, so only the path check can refuse it.
  const struct {
    const char* Name;
    std::vector<std::string> Options;
    std::vector<TCase> Cases;
  } SETS[] = {
      {"no credentials",
       {},
       {{"GET", PHOTO, {}, false, 200},
        {"HEAD", PHOTO, {}, false, 200},
        {"POST", PHOTO, {}, true, 200},
        {"POST", PHOTO, {Bearer}, true, 200},
        {"DELETE", OTHER, {}, false, 405},
        {"DELETE", Signed("DELETE", OTHER), {}, false, 405},
        {"OPTIONS", PHOTO, {}, false, 204},
        {"GET", "/health", {}, false, 200}}},
      {"signing keys",
       {"--signing-keys", KeysFile},
       {{"GET", PHOTO, {}, false, 200},
        {"HEAD", PHOTO, {}, false, 200},
        {"POST", PHOTO, {}, true, 401},
        {"POST", Signed("POST", PHOTO), {}, true, 200},
        {"POST", Signed("POST", PHOTO, std::nullopt, 600, "k2"), {}, true, 200},
        {"POST", Signed("GET", PHOTO), {}, true, 403},
        {"POST", Signed("POST", OTHER).replace(0, OTHER.size(), PHOTO), {}, true, 403},
        {"POST", PHOTO, {Bearer}, true, 403},
        {"POST", PHOTO, {"Authorization: Basic YTpi"}, true, 401},
        {"DELETE", OTHER, {}, false, 401},
        {"DELETE", Signed("DELETE", OTHER), {}, false, 404},
        {"DELETE", Signed("POST", OTHER), {}, false, 403},
        {"OPTIONS", PHOTO, {}, false, 204},
        {"POST", "/health", {}, false, 405}}},
      {"write tokens",
       {"--write-tokens", TokensFile},
       {{"GET", PHOTO, {}, false, 200},
        {"POST", PHOTO, {}, true, 401},
        {"POST", PHOTO, {Bearer}, true, 200},
        {"POST", PHOTO, {"Authorization: bearer " + TOKEN}, true, 200},
        {"POST", PHOTO, {"Authorization: Bearer " + TOKEN + "x"}, true, 403},
        {"POST", Signed("POST", PHOTO), {}, true, 403},
        {"DELETE", OTHER, {Bearer}, false, 404},
        {"DELETE", OTHER, {}, false, 401}}},
      {"signed reads",
       {"--signing-keys", KeysFile, "--write-tokens", TokensFile, "--read-auth", "signed"},
       {{"GET", PHOTO, {}, false, 401},
        {"HEAD", PHOTO, {}, false, 401},
        {"GET", Signed("GET", PHOTO), {}, false, 200},
        {"HEAD", Signed("GET", PHOTO), {}, false, 200},
        {"GET", Signed("POST", PHOTO), {}, false, 403},
        {"GET", PHOTO, {Bearer}, false, 200},
        {"POST", PHOTO, {Bearer}, true, 200},
        {"OPTIONS", PHOTO, {}, false, 204},
        {"GET", "/health", {}, false, 200}}},
  };
  // One host serves all cases of a set, so a case must not depend on what an earlier one left in
  // the store.
  for (const auto& Set : SETS) {
    auto Host = Start(Set.Options);
    for (const TCase& C : Set.Cases) {
      // Put back before each case, because an admitted POST replaces it with "new". The check
      // below can then tell whether a refused POST wrote anything.
      WriteFile(Stored("cat.jpg"), "stored photo");
      const std::string Text = Request(C.Method, C.Target, C.Fields, C.Body ? Form("new") : "");
      const TRawAnswer A = Exchange(Host->Port(), Text);
      const std::string Name = std::string(Set.Name) + ": " + C.Method + " " + C.Target;
      EXPECT_EQ(A.Status, C.Status) << Name << "\n" << A.Body;
      // The challenge is expected with a 401 alone; a 403 must not carry one.
      EXPECT_EQ(A.Field("WWW-Authenticate").value_or(""), C.Status == 401 ? "Bearer" : "") << Name;
      if (C.Method == "POST" && C.Status != 200)
        EXPECT_EQ(ReadFile(Stored("cat.jpg")), "stored photo") << Name << ": stored all the same";
      if (C.Method == "OPTIONS")
        EXPECT_EQ(A.Field("Allow"), Set.Options.empty() ? "GET, HEAD, POST, OPTIONS"
                                                        : "GET, HEAD, POST, DELETE, OPTIONS")
            << Name;
    }
    EXPECT_EQ(Host->Stop(), 0) << Host->Log();
  }
}

// Goes from whole requests, through requests of which only the head is sent, to a chunked body
// whose length the head does not tell.
TEST_F(WriteAuth, SignedUrlsEndToEnd) {
  auto Host = Start({"--signing-keys", KeysFile});
  const std::string Good = Signed("POST", PHOTO, 1000);
  // Gives Good with the value of one parameter swapped and the signature left as it was: the text
  // from after "AField=" up to the next '&', or to the end for the last parameter. Replace("max",
  // "2000") turns max=1000 into max=2000.
  auto Replace = [&](const std::string& AField, const std::string& AValue) {
    const std::size_t At = Good.find(AField + "=") + AField.size() + 1;
    return Good.substr(0, At) + AValue +
           Good.substr(Good.find('&', At) == std::string::npos ? Good.size() : Good.find('&', At));
  };
  // Takes everything after "sig=", which relies on sig being the last parameter of a signed URL.
  const std::string Sig = Good.substr(Good.find("sig=") + 4);
  // The altered kid names k2, a key the host holds, so that case fails on the signature; k9 is not
  // held and fails on the lookup. The "max removed" URL is rebuilt by hand, with the ten digits of
  // a Unix time for exp. %61 is the letter a, so both spellings of the path must verify against
  // one signature.
  const struct {
    const char* Name;
    std::string Target;
    int Status;
    std::string Description;  // a part of it
  } CASES[] = {
      {"good", Good, 200, ""},
      {"other parameters take no part", Good + "&w=1&sig2=x", 200, ""},
      {"exp altered", Replace("exp", std::to_string(std::time(nullptr) + 9999)), 403,
       "does not match"},
      {"max altered", Replace("max", "2000"), 403, "does not match"},
      {"max removed",
       "/images/cat/photo?exp=" + Good.substr(Good.find("exp=") + 4, 10) + "&kid=k1&sig=" + Sig,
       403, "does not match"},
      {"kid altered", Replace("kid", "k2"), 403, "does not match"},
      {"sig altered", Replace("sig", std::string(Sig.size(), 'A')), 403, "does not match"},
      {"unknown kid", Replace("kid", "k9"), 403, "names a key this host does not hold"},
      {"sig repeated", Good + "&sig=" + Sig, 403, "malformed"},
      {"expired", Signed("POST", PHOTO, 1000, -10), 403, "expired"},
      {"another method", Signed("DELETE", PHOTO), 403, "does not match"},
      {"another path", Signed("POST", OTHER).replace(0, OTHER.size(), PHOTO), 403,
       "does not match"},
      {"an escape signs as its decoded byte", Signed("POST", "/images/c%61t/photo"), 200, ""},
      {"the decoded path against its escaped form",
       Signed("POST", PHOTO).replace(0, PHOTO.size(), "/images/c%61t/photo"), 200, ""},
  };
  for (const auto& C : CASES) {
    // Without this, the photo of an earlier admitted case would still be there and the existence
    // check below would say nothing about this one.
    fs::remove(Stored("cat.jpg"));
    const TRawAnswer A = Exchange(Host->Port(), Request("POST", C.Target, {}, Form("photo")));
    EXPECT_EQ(A.Status, C.Status) << C.Name << "\n" << A.Body;
    EXPECT_NE(A.Body.find(C.Description), std::string::npos) << C.Name << "\n" << A.Body;
    EXPECT_EQ(fs::exists(Stored("cat.jpg")), C.Status == 200) << C.Name;
  }

  // A Content-Length over max is answered from the head: the body is never sent.
  {
    // The URL allows 100 bytes and the head declares 101. No body byte follows, so a host that
    // waited for the body could not answer.
    TRawConnection Connection(Host->Port());
    Connection.Send("POST " + Signed("POST", PHOTO, 100) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 101\r\n\r\n");
    const std::string Got = Connection.ReadUntil("\r\n\r\n", std::chrono::seconds(10));
    // rfind with position 0 matches only at the start of the text, so this asks whether the answer
    // begins with that status.
    EXPECT_EQ(Got.rfind("HTTP/1.1 413 ", 0), 0u) << Got;
  }
  // Expect: 100-continue gets the final answer instead of 100 Continue when it is a refusal,
  // and 100 Continue when the URL admits the request.
  for (const auto& [Target, Status] :
       {std::pair{std::string(PHOTO), std::string("HTTP/1.1 401 ")},
        std::pair{Signed("POST", PHOTO, 100), std::string("HTTP/1.1 413 ")},
        std::pair{Signed("POST", PHOTO, 100, -10), std::string("HTTP/1.1 403 ")},
        std::pair{Signed("POST", PHOTO, 1000), std::string("HTTP/1.1 100 Continue")}}) {
    // Each case needs its own connection, as its request is left unfinished: the 500 declared
    // bytes are never sent.
    TRawConnection Connection(Host->Port());
    // 500 lies over the max of 100 and under that of 1000. The expired URL also has a max of 100
    // and still expects 403, so expiry is judged before length.
    Connection.Send("POST " + Target +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                    "Content-Length: 500\r\n\r\n");
    const std::string Got = Connection.ReadUntil("\r\n\r\n", std::chrono::seconds(10));
    EXPECT_EQ(Got.rfind(Status, 0), 0u) << Target << "\n" << Got;
  }
  // A chunked body is held to max as it arrives: the chunk that crosses it is answered 413.
  {
    // Clears what the cases above stored, so that a file found at the end can only come from this
    // request.
    fs::remove(Stored("cat.jpg"));
    fs::remove(Stored("raw_cat.jpg"));
    TRawConnection Connection(Host->Port());
    // The chunk size is hexadecimal: 3c is 60 bytes, still within the 100 allowed.
    Connection.Send("POST " + Signed("POST", PHOTO, 100) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                    "Content-Type: multipart/form-data; boundary=" +
                    BOUNDARY + "\r\n\r\n3c\r\n" + std::string(60, 'a') + "\r\n");
    // With 60 of 100 bytes received there is nothing to refuse yet, and the body has not ended, so
    // no answer is due.
    EXPECT_EQ(Connection.ReadSomeFor(100, std::chrono::milliseconds(300)), "");
    // Brings the total to 120 and crosses the limit. The closing zero-length chunk is never sent,
    // so the refusal cannot wait for the end of the body.
    Connection.Send("3c\r\n" + std::string(60, 'b') + "\r\n");
    const std::string Got = Connection.ReadUntilClosed(std::chrono::seconds(10));
    EXPECT_EQ(Got.rfind("HTTP/1.1 413 ", 0), 0u) << Got;
    EXPECT_NE(Got.find("longer than the 100 bytes the signed URL allows"), std::string::npos)
        << Got;
    EXPECT_FALSE(fs::exists(Stored("cat.jpg")));
    EXPECT_FALSE(fs::exists(Stored("raw_cat.jpg")));
  }
  EXPECT_EQ(Host->Stop(), 0) << Host->Log();
}

// One thread downloads over and over while this one deletes. Each download must be the whole
// photo, or a 404 once the DELETE may have taken effect; anything else counts in Other.
TEST_F(WriteAuth, DeleteBesideAReaderLeavesTheWholePhotoOrNothing) {
  auto Host = Start({"--write-tokens", TokensFile});
  // 4 << 20 is 4 MiB, which makes it likelier that the DELETE falls in the middle of a download.
  const std::string Photo = RandomBytes(4 << 20, 7);
  WriteFile(Stored("cat.jpg"), Photo);
  // Placed by hand, as no upload runs here; the DELETE has to remove the raw copy along with the
  // photo.
  WriteFile(Stored("raw_cat.jpg"), Form(Photo));
  // Set before the request goes out and not after its answer: the reader may see the 404 before
  // this thread has read the 204, and that must not count in Other.
  std::atomic<bool> Deleted{false};  // from just before the DELETE is sent
  // Plain integers suffice: only the reader changes them, and this thread looks at them after
  // join.
  int Whole = 0, Missing = 0, Other = 0;
  std::thread Reader([&] {
    // Bounded: reads until it has seen the photo gone a few times after the DELETE.
    for (int I = 0; I < 400 && Missing < 3; ++I) {
      const TCurlResult R = Curl({Host->Url() + PHOTO});
      if (R.Status == 200 && R.Body == Photo)
        ++Whole;
      else if (R.Status == 404 && Deleted)
        ++Missing;
      else
        ++Other;
    }
  });
  // Gives the reader time to fetch the photo before it goes; the check that Whole is above zero
  // depends on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Deleted = true;
  const TRawAnswer A =
      Exchange(Host->Port(), Request("DELETE", PHOTO, {"Authorization: Bearer " + TOKEN}));
  // Nothing between the thread's start and this join may leave the test early, an ASSERT included:
  // destroying a joinable std::thread ends the process.
  Reader.join();
  EXPECT_EQ(A.Status, 204) << A.Body;
  EXPECT_GT(Whole, 0);
  // Exactly three, because the reader stops at its third 404; fewer means it used up its 400
  // downloads first.
  EXPECT_EQ(Missing, 3);
  EXPECT_EQ(Other, 0);
  EXPECT_FALSE(fs::exists(Stored("cat.jpg")));
  EXPECT_FALSE(fs::exists(Stored("raw_cat.jpg")));
  EXPECT_EQ(
      Exchange(Host->Port(), Request("DELETE", PHOTO, {"Authorization: Bearer " + TOKEN})).Status,
      404);
  EXPECT_EQ(Host->Stop(), 0) << Host->Log();
}

TEST_F(WriteAuth, PagesOfOtherOriginsAndOtherHostNamesAreRefused) {
  auto Host = Start({"--write-tokens", TokensFile, "--cors-origin", "https://good.example",
                     "--allowed-hosts", "localhost,127.0.0.1"});
  const std::string Bearer = "Authorization: Bearer " + TOKEN;
  // An unlisted origin is refused a write even with a valid token, and gets 403 rather than 401
  // without one, so the origin is judged before the credentials. Reads are not held to it. The
  // host name is checked for every method and for /health too, without regard to the port.
  const struct {
    const char* Name;
    std::string Method;
    std::string Host;
    std::vector<std::string> Fields;
    int Status;
  } CASES[] = {
      {"listed origin", "POST", "127.0.0.1", {"Origin: https://good.example", Bearer}, 200},
      {"no origin", "POST", "127.0.0.1", {Bearer}, 200},
      {"unlisted origin", "POST", "127.0.0.1", {"Origin: https://evil.example", Bearer}, 403},
      {"null origin", "POST", "127.0.0.1", {"Origin: null", Bearer}, 403},
      {"unlisted origin, no credentials",
       "POST",
       "127.0.0.1",
       {"Origin: https://evil.example"},
       403},
      {"unlisted origin reads", "GET", "127.0.0.1", {"Origin: https://evil.example"}, 200},
      {"listed name on any port", "GET", "localhost:1234", {}, 200},
      {"rebound name", "GET", "rebound.evil.test", {}, 421},
      {"rebound name writes", "POST", "rebound.evil.test:8080", {Bearer}, 421},
      {"rebound name asks for health", "GET", "rebound.evil.test", {}, 421},
  };
  for (const auto& C : CASES) {
    WriteFile(Stored("cat.jpg"), "stored photo");
    // The target follows from the case's name: one that contains "health" asks for /health, so
    // renaming a case can change what it tests.
    const std::string Target =
        std::string(C.Name).find("health") != std::string::npos ? "/health" : PHOTO;
    std::string Text = Request(C.Method, Target, C.Fields, C.Method == "POST" ? Form("new") : "");
    Text.replace(Text.find("Host: 127.0.0.1"), 15, "Host: " + C.Host);
    const TRawAnswer A = Exchange(Host->Port(), Text);
    EXPECT_EQ(A.Status, C.Status) << C.Name << "\n" << A.Body;
    if (C.Method == "POST")
      EXPECT_EQ(ReadFile(Stored("cat.jpg")), C.Status == 200 ? "new" : "stored photo") << C.Name;
  }
  // A page of the listed origin may send its token: the preflight allows Authorization.
  const TRawAnswer Preflight =
      Exchange(Host->Port(),
               Request("OPTIONS", PHOTO,
                       {"Origin: https://good.example", "Access-Control-Request-Method: DELETE",
                        "Access-Control-Request-Headers: authorization"}));
  // The preflight itself carries no token and must still be answered.
  EXPECT_EQ(Preflight.Status, 204);
  EXPECT_EQ(Preflight.Field("Access-Control-Allow-Headers"), "authorization");
  EXPECT_EQ(Preflight.Field("Access-Control-Allow-Methods"), "GET, HEAD, POST, DELETE, OPTIONS");
  EXPECT_EQ(Host->Stop(), 0) << Host->Log();
}

// Sends admitted and refused requests, then looks for each secret in the access log, the host's
// own log and everything the clients received.
TEST_F(WriteAuth, NoSecretReachesTheLogsOrTheAnswers) {
  const std::string LogFile = Dir.File("access.log");
  auto Host = Start({"--signing-keys", KeysFile, "--write-tokens", TokensFile, "--read-auth",
                     "signed", "--access-log", LogFile});
  const std::string Post = Signed("POST", PHOTO, 1000), Get = Signed("GET", PHOTO);
  const std::string Expired = Signed("POST", PHOTO, 1000, -10);
  // A genuine URL cut right after "sig=" and given a made-up signature that contains TOKEN, so the
  // search for TOKEN also finds a leak of this refused signature.
  const std::string Forged = Post.substr(0, Post.find("sig=") + 4) + "Forged" + TOKEN;
  const std::vector<std::string> REQUESTS = {
      Request("POST", Post, {}, Form("photo")),
      Request("GET", Get),
      Request("GET", Get + "&sig=" + Get.substr(Get.find("sig=") + 4)),
      Request("POST", Expired, {}, Form("photo")),
      Request("POST", Forged, {}, Form("photo")),
      Request("POST", PHOTO, {"Authorization: Bearer " + TOKEN}, Form("photo")),
      Request("POST", PHOTO, {"Authorization: Bearer Wrong" + TOKEN}, Form("photo")),
      Request("GET", "/images/%2e%2e/photo?sig=Q" + TOKEN),
  };
  std::string Answers;
  for (const std::string& Text : REQUESTS) {
    const TRawAnswer A = Exchange(Host->Port(), Text);
    Answers += A.StatusLine + "\n" + A.Body + "\n";
    for (const auto& [Name, Value] : A.Fields) Answers += Name + ": " + Value + "\n";
  }
  // The host is stopped before its log file is read, so that no line is still to be written.
  EXPECT_EQ(Host->Stop(), 0) << Host->Log();
  const std::string Log = ReadFile(LogFile);
  // One line for each of the eight requests. Had some gone unlogged, finding no secret in the log
  // would prove little.
  EXPECT_EQ(std::count(Log.begin(), Log.end(), '\n'), static_cast<long>(REQUESTS.size())) << Log;
  // The parameter is still logged, with a dash in place of its value.
  EXPECT_NE(Log.find("sig=-"), std::string::npos) << Log;
  // K1 is looked for both as hex and as raw bytes, since a leak could take either form.
  std::vector<std::string> Secrets = {TOKEN, K1_HEX, K2_HEX, KeyBytes(K1_HEX)};
  for (const std::string& Url : {Post, Get, Expired})
    Secrets.push_back(Url.substr(Url.find("sig=") + 4));
  for (const std::string& Secret : Secrets) {
    EXPECT_EQ(Log.find(Secret), std::string::npos) << Secret << " in the access log\n" << Log;
    EXPECT_EQ(Host->Log().find(Secret), std::string::npos) << Secret << " in the host's log";
    EXPECT_EQ(Answers.find(Secret), std::string::npos) << Secret << " in an answer\n" << Answers;
  }
}

TEST_F(WriteAuth, ReloadUnderLoadFailsNoRequest) {
  // The host starts with k1 alone, so a URL signed with k2 can be admitted only after a reload.
  WriteFile(KeysFile, "k1 " + K1_HEX + "\n");
  auto Host = Start({"--signing-keys", KeysFile});
  // Replaced whole, as a deployment does, so that no reload reads half a file.
  auto Install = [&](const std::string& AText) {
    // The new file is written beside the old one because a rename replaces its target in one step
    // only within one file system. The signal comes last, or the host could reread the old file.
    WriteFile(KeysFile + ".new", AText);
    fs::rename(KeysFile + ".new", KeysFile);
    Host->Signal(SIGHUP);
  };
  std::atomic<int> Failed{0}, Done{0};
  std::vector<std::thread> Clients;
  for (int C = 0; C < 4; ++C)
    Clients.emplace_back([&, C] {
      // Four clients with 40 uploads each make the 160 that the loop below waits for. All sign
      // with k1, which every file that parses holds, so no reload gives a reason to refuse one.
      // Each client has its own item.
      for (int I = 0; I < 40; ++I) {
        const std::string Item = "/images/c" + std::to_string(C) + "/photo";
        const TRawAnswer A =
            Exchange(Host->Port(), Request("POST", Signed("POST", Item), {}, Form("p")));
        (A.Status == 200 ? Done : Failed)++;
      }
    });
  // Rereads while the uploads run, every third time a file that does not parse.
  int Reloads = 0;
  // Ends once all 160 uploads are answered. The cap of 1000 rounds, at least five seconds of
  // sleeping, keeps a hung client from making this loop endless.
  for (; Reloads < 1000 && Done + Failed < 160; ++Reloads) {
    // Rounds 0 and 1 install good files, round 2 a broken one, and so on.
    Install(Reloads % 3 == 2 ? "k1 not-hex\n" : "k1 " + K1_HEX + "\nk2 " + K2_HEX + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (std::thread& T : Clients) T.join();
  // The loop may have ended on a broken file, so a good one is installed once more before k2 is
  // relied on.
  Install("k1 " + K1_HEX + "\nk2 " + K2_HEX + "\n");
  // Sending the signal does not wait for the reread, so the test allows it some time.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // At least six rounds, 0 to 5, so two of the installed files were broken ones.
  EXPECT_GT(Reloads, 5);
  EXPECT_EQ(Failed, 0);
  EXPECT_EQ(Done, 160);
  // The last file parsed: k2 is in force; then a broken file keeps it.
  const std::string WithK2 = Signed("POST", PHOTO, std::nullopt, 600, "k2");
  EXPECT_EQ(Exchange(Host->Port(), Request("POST", WithK2, {}, Form("p"))).Status, 200);
  // Ten hex digits are 5 bytes where K2 has 32. The file also drops k1. Had it been taken over, k2
  // would stand for other bytes and the URL signed before would no longer verify.
  Install("k2 " + std::string(10, 'a') + "\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Exchange(Host->Port(), Request("POST", WithK2, {}, Form("p"))).Status, 200);
  EXPECT_NE(Host->Log().find("the ones read before stay in force"), std::string::npos)
      << Host->Log();
  EXPECT_EQ(Host->Log().find(K2_HEX), std::string::npos);
  EXPECT_EQ(Host->Stop(), 0) << Host->Log();
}

TEST_F(WriteAuth, CurlFormUploadToAURLThatSignMinted) {
  auto Host = Start({"--signing-keys", KeysFile});
  // Mints the URL with the host binary's own command and the same key file, so this checks that
  // the command and the running host agree on the signature.
  const TProgramResult Minted =
      RunProgram({QUARNEL_HOST_PATH, "sign", "--signing-keys", KeysFile, "--kid", "k2", "--method",
                  "POST", "--expires-in", "600", "--max-bytes", "100000", Host->Url() + PHOTO});
  // Without a minted URL the rest has nothing to test, so the test stops here.
  ASSERT_EQ(Minted.ExitCode, 0) << Minted.Stderr;
  // The URL is the first line of the output; the newline must not become part of it.
  const std::string Url = Minted.Stdout.substr(0, Minted.Stdout.find('\n'));
  const std::string Photo = RandomBytes(50000, 3);
  WriteFile(Dir.File("cat.jpg"), Photo);
  const TCurlResult R = Curl({"-F", "photo=@" + Dir.File("cat.jpg") + ";type=image/jpeg", Url});
  EXPECT_EQ(R.Status, 200) << R.Body;
  EXPECT_TRUE(ReadFile(Stored("cat.jpg")) == Photo);
  // The same URL holds a larger upload to its max.
  WriteFile(Dir.File("big.jpg"), RandomBytes(100001, 4));
  // The photo alone is 100001 bytes, one over the max, so the refusal does not depend on how much
  // curl's form adds around it. The 50000-byte photo above stays well within the limit, form
  // included.
  const TCurlResult Big = Curl({"-F", "photo=@" + Dir.File("big.jpg") + ";type=image/jpeg", Url});
  EXPECT_EQ(Big.Status, 413) << Big.Body;
  // The refused upload must leave the earlier photo in place.
  EXPECT_TRUE(ReadFile(Stored("cat.jpg")) == Photo);
  EXPECT_EQ(Host->Stop(), 0) << Host->Log();
}

}  // namespace
