// The host as a file server for GET images/{item}/photo, over a real socket with the test
// module: HEAD, validators, conditional and range requests, Cache-Control, OPTIONS and
// cross-origin answers, first as one table of raw requests and their exact answers (a test
// each, named after its row), then with curl as users run it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "support/RawHttp.h"
#include "support/SuiteHost.h"

namespace {

namespace fs = std::filesystem;
using namespace QuarnelHost::testing;
using namespace rtl::testing;

// Given to the Listed host only. The 413 rows announce one byte more, 4097, in Content-Length.
constexpr int MAX_BODY = 4096;
// The range rows count against these 1000 bytes: a suffix of 5 is 995-999. Constants used by
// ANSWER_CASES have to be defined above it, since such objects are initialised in the order of the
// source.
const std::string PHOTO = RandomBytes(1000, 11);
// Sun, 02 Jun 2024 03:04:05 GMT and a few nanoseconds: an old, exactly known modification time.
constexpr std::int64_t MODIFIED = 1717297445;
// Not zero, so the file is a fraction of a second newer than LAST_MODIFIED, which holds whole
// seconds. IfModifiedSinceAt still expects 304 and IfUnmodifiedSinceAt 200, so dates have to be
// compared by the second.
constexpr long MODIFIED_NS = 123456789;
// MODIFIED as an HTTP date; the two have to change together, and BEFORE with them.
const std::string LAST_MODIFIED = "Sun, 02 Jun 2024 03:04:05 GMT";

std::string Photo(const std::string& AItem) {
  return std::string(QUARNEL_TEST_STORE) + "/" + AItem + ".jpg";
}

// Lower-case digits without leading zeros: 1000 gives 3e8. A 64-bit value needs at most 16 digits
// and the closing NUL, which fit in 24 characters.
std::string Hex(std::uint64_t AValue) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "%llx", static_cast<unsigned long long>(AValue));
  return Text;
}

// The entity tag the host must give the file at `APath`, from the file's own facts.
std::string ExpectedETag(const std::string& APath) {
  struct stat Info {};
  // An ASSERT returns without a value and so cannot stand in a function that returns a string. If
  // stat fails, the test is marked failed and the zeroed Info still gives a defined tag.
  EXPECT_EQ(stat(APath.c_str(), &Info), 0) << APath;
  // Size, seconds and nanoseconds in hex, inside quotes that belong to the tag. The cat photo,
  // 1000 bytes modified at 1717297445 s and 123456789 ns, gets "3e8-665be125.75bcd15" on a file
  // system that keeps nanoseconds.
  return "\"" + Hex(static_cast<std::uint64_t>(Info.st_size)) + "-" +
         Hex(static_cast<std::uint64_t>(Info.st_mtim.tv_sec)) + "." +
         Hex(static_cast<std::uint64_t>(Info.st_mtim.tv_nsec)) + "\"";
}

// utimensat takes the access time first and the modification time second; both get the same
// moment. A failed ASSERT leaves this helper but not the test that called it.
void SetModified(const std::string& APath, std::int64_t ASeconds, long ANanoseconds) {
  const timespec Times[2] = {{ASeconds, ANanoseconds}, {ASeconds, ANanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, APath.c_str(), Times, 0), 0) << APath;
}

// Both hosts run for the whole suite over the same store and differ in their options. gtest builds
// a new fixture object for each test, so Dir is fresh each time while the static hosts stay.
class FileServer : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    Listed.Start({"--module", QUARNEL_TEST_MODULE_PATH, "--max-body", std::to_string(MAX_BODY),
                  "--cors-origin", "https://a.example", "--cors-origin", "http://b.example:8080"});
    Open.Start({"--module", QUARNEL_TEST_MODULE_PATH, "--cors-origin", "*", "--cache-control",
                "public, max-age=60"});
  }
  static void TearDownTestSuite() {
    Listed.Stop();
    Open.Stop();
  }
  void SetUp() override {
    fs::remove_all(QUARNEL_TEST_STORE);
    fs::create_directories(QUARNEL_TEST_STORE);
    WriteFile(Photo("cat"), PHOTO);
    // Has to follow the write, which leaves the current time on the file and would break the rows
    // that name LAST_MODIFIED.
    SetModified(Photo("cat"), MODIFIED, MODIFIED_NS);
  }
  static inline TSuiteHost Listed;  // two listed origins, default Cache-Control
  static inline TSuiteHost Open;    // any origin, Cache-Control "public, max-age=60"
  TTempDir Dir;
};

// Which of the suite's two hosts a request goes to.
enum class THost { Listed, Open };

// One raw request and the exact answer it must get.
struct TAnswerCase {
  const char* Name;
  THost Host;
  // Written without a final line break, because IsExact adds one: "GET /images/cat/photo\r\nRange:
  // bytes=0-9". That is why rows ending in ORIGIN_A or PREFLIGHT cut off its last two characters.
  std::string Request;  // method, target and fields; the version and Host are added
  int Status;
  // Fields the answer must carry with these values (ANY: with any value; nullopt: not at all).
  std::vector<std::pair<const char*, std::optional<std::string>>> Fields;
  // Compared byte for byte unless it is ANY; an empty string demands an empty body. The ETAG mark
  // is not replaced here.
  std::string Body;
  // Sent as it stands, so the chunked row brings its own framing: the 5 bytes of hello, the
  // closing 0 chunk, then Origin as a trailer field, which must not count as the request's origin.
  std::string Sent{};  // the request body, after the header
};

// gtest finds this by argument type when it prints a parameter; without it the output would be the
// bytes of the struct.
void PrintTo(const TAnswerCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

// The photo's entity tag comes from the file system's facts: a row writes this mark for it.
const std::string ETAG = "<etag>";
// The weak form of the current tag. It matches in If-None-Match (304) but not in If-Match (412) or
// If-Range (200 with the whole photo), which need a strong tag.
const std::string WEAK = "W/" + ETAG;
const std::string BEFORE = "Sun, 02 Jun 2024 03:04:04 GMT";
// The answer for item dog, which SetUp does not store. Bodies are compared as text, so the order
// of the members and the missing spaces count. The size is also the Content-Length a HEAD must
// announce.
const std::string NOT_FOUND = R"({"description":"'dog' is not found","error":"Not found"})";
const std::string FAILED =
    R"({"description":"the current representation does not meet the request's preconditions",)"
    R"("error":"Precondition Failed"})";
// Names the photo's size, so it has to follow PHOTO. Expected for bytes=1000-, as the last byte is
// number 999.
const std::string UNSATISFIABLE =
    R"({"description":"the requested range lies outside the 1000 bytes of the representation",)"
    R"("error":"Range Not Satisfiable"})";
const std::string CAT = "/images/cat/photo";
// An empty optional: the field must not be there at all, whereas an empty string would mean
// present without a value.
const std::optional<std::string> ABSENT;
const std::string ANY = "<any>";  // present, whatever its value
// Ends in a line break so that further fields, or the end of a chunked body's trailer, can follow
// it directly.
const std::string ORIGIN_A = "Origin: https://a.example\r\n";
// Together with Origin this field turns OPTIONS into a preflight, which is answered with
// Access-Control-Allow fields or refused with 403.
const std::string PREFLIGHT = "Access-Control-Request-Method: POST\r\n";

// The file-serving rules, one request and its exact answer each.
const TAnswerCase ANSWER_CASES[] = {
    {"Get",
     THost::Listed,
     "GET " + CAT,
     200,
     {{"Content-Length", "1000"},
      {"Content-Type", "image/jpeg"},
      {"ETag", ETAG},
      {"Last-Modified", LAST_MODIFIED},
      {"Date", ANY},
      {"Cache-Control", "no-cache"},
      {"Accept-Ranges", "bytes"},
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Range", ABSENT},
      {"Access-Control-Allow-Origin", ABSENT},
      {"Vary", "Origin"}},
     PHOTO},
    {"Head",
     THost::Listed,
     "HEAD " + CAT,
     200,
     {{"Content-Length", "1000"}, {"ETag", ETAG}, {"Last-Modified", LAST_MODIFIED}, {"Date", ANY}},
     ""},
    {"HeadOfAMissingPhoto",
     THost::Listed,
     "HEAD /images/dog/photo",
     404,
     {{"Content-Length", std::to_string(NOT_FOUND.size())}, {"ETag", ABSENT}},
     ""},
    {"HeadOfARefusedIdentifier", THost::Listed, "HEAD /images/%2E%2E/photo", 400, {}, ""},
    {"HeadOfAnUnknownPath", THost::Listed, "HEAD /nowhere", 404, {{"Date", ANY}}, ""},
    {"HeadOfAFormTooLarge",
     THost::Listed,
     "HEAD " + CAT + "\r\nContent-Length: " + std::to_string(MAX_BODY + 1),
     413,
     {},
     ""},
    {"OtherMethod",
     THost::Listed,
     "PUT " + CAT,
     405,
     {{"Allow", "GET, HEAD, POST, OPTIONS"}},
     R"({"description":"this path answers only GET, HEAD, POST, OPTIONS","error":"Method Not Allowed"})"},

    {"IfNoneMatchCurrent",
     THost::Listed,
     "GET " + CAT + "\r\nIf-None-Match: " + ETAG,
     304,
     {{"ETag", ETAG},
      {"Last-Modified", LAST_MODIFIED},
      {"Date", ANY},
      {"Cache-Control", "no-cache"},
      {"Content-Length", ABSENT},
      {"Content-Type", ABSENT}},
     ""},
    {"IfNoneMatchListWeak",
     THost::Listed,
     "GET " + CAT + "\r\nIf-None-Match: \"x\", " + WEAK,
     304,
     {{"ETag", ETAG}},
     ""},
    {"IfNoneMatchStar", THost::Listed, "GET " + CAT + "\r\nIf-None-Match: *", 304, {}, ""},
    {"IfNoneMatchOther", THost::Listed, "GET " + CAT + "\r\nIf-None-Match: \"x\"", 200, {}, PHOTO},
    {"IfNoneMatchOnHead",
     THost::Listed,
     "HEAD " + CAT + "\r\nIf-None-Match: " + ETAG,
     304,
     {{"Content-Length", ABSENT}},
     ""},
    {"IfModifiedSinceAt",
     THost::Listed,
     "GET " + CAT + "\r\nIf-Modified-Since: " + LAST_MODIFIED,
     304,
     {{"ETag", ETAG}},
     ""},
    {"IfModifiedSinceBefore",
     THost::Listed,
     "GET " + CAT + "\r\nIf-Modified-Since: " + BEFORE,
     200,
     {},
     PHOTO},
    {"IfModifiedSinceInvalid",
     THost::Listed,
     "GET " + CAT + "\r\nIf-Modified-Since: yesterday",
     200,
     {},
     PHOTO},
    {"IfNoneMatchDecidesBeforeIfModifiedSince",
     THost::Listed,
     "GET " + CAT + "\r\nIf-None-Match: \"x\"\r\nIf-Modified-Since: " + LAST_MODIFIED,
     200,
     {},
     PHOTO},
    {"IfMatchCurrent", THost::Listed, "GET " + CAT + "\r\nIf-Match: " + ETAG, 200, {}, PHOTO},
    {"IfMatchOther",
     THost::Listed,
     "GET " + CAT + "\r\nIf-Match: \"x\"",
     412,
     {{"ETag", ABSENT}, {"Content-Type", "application/json"}},
     FAILED},
    {"IfMatchWeak", THost::Listed, "GET " + CAT + "\r\nIf-Match: " + WEAK, 412, {}, FAILED},
    {"IfUnmodifiedSinceBefore",
     THost::Listed,
     "GET " + CAT + "\r\nIf-Unmodified-Since: " + BEFORE,
     412,
     {},
     FAILED},
    {"IfUnmodifiedSinceAt",
     THost::Listed,
     "GET " + CAT + "\r\nIf-Unmodified-Since: " + LAST_MODIFIED,
     200,
     {},
     PHOTO},
    {"IfMatchDecidesBeforeIfNoneMatch",
     THost::Listed,
     "GET " + CAT + "\r\nIf-None-Match: " + ETAG + "\r\nIf-Match: \"x\"",
     412,
     {},
     FAILED},
    {"HeadWithAFailedPrecondition",
     THost::Listed,
     "HEAD " + CAT + "\r\nIf-Match: \"x\"",
     412,
     {{"Content-Length", std::to_string(FAILED.size())}},
     ""},
    {"MissingPhotoWhateverThePreconditions",
     THost::Listed,
     "GET /images/dog/photo\r\nIf-Match: \"x\"\r\nIf-None-Match: *",
     404,
     {},
     NOT_FOUND},

    {"RangeFirstLast",
     THost::Listed,
     "GET " + CAT + "\r\nRange: bytes=0-9",
     206,
     {{"Content-Range", "bytes 0-9/1000"},
      {"Content-Length", "10"},
      {"ETag", ETAG},
      {"Content-Type", "image/jpeg"}},
     PHOTO.substr(0, 10)},
    {"RangeFirstToEnd",
     THost::Listed,
     "GET " + CAT + "\r\nRange: bytes=990-",
     206,
     {{"Content-Range", "bytes 990-999/1000"}},
     PHOTO.substr(990)},
    {"RangeSuffix",
     THost::Listed,
     "GET " + CAT + "\r\nRange: bytes=-5",
     206,
     {{"Content-Range", "bytes 995-999/1000"}},
     PHOTO.substr(995)},
    {"RangeEndClipped",
     THost::Listed,
     "GET " + CAT + "\r\nRange: bytes=500-5000",
     206,
     {{"Content-Range", "bytes 500-999/1000"}, {"Content-Length", "500"}},
     PHOTO.substr(500)},
    {"RangeOnHeadIsIgnored",
     THost::Listed,
     "HEAD " + CAT + "\r\nRange: bytes=0-9",
     200,
     {{"Content-Range", ABSENT}, {"Content-Length", "1000"}},
     ""},
    {"RangePastTheEnd",
     THost::Listed,
     "GET " + CAT + "\r\nRange: bytes=1000-",
     416,
     {{"Content-Range", "bytes */1000"}, {"ETag", ABSENT}},
     UNSATISFIABLE},
    {"SeveralRangesGiveTheWholePhoto",
     THost::Listed,
     "GET " + CAT + "\r\nRange: bytes=0-1,5-6",
     200,
     {{"Content-Range", ABSENT}, {"Accept-Ranges", "bytes"}},
     PHOTO},
    {"InvalidRangeIgnored", THost::Listed, "GET " + CAT + "\r\nRange: bytes=9-0", 200, {}, PHOTO},
    {"OtherUnitIgnored", THost::Listed, "GET " + CAT + "\r\nRange: items=0-9", 200, {}, PHOTO},
    {"IfRangeCurrentTag",
     THost::Listed,
     "GET " + CAT + "\r\nRange: bytes=0-9\r\nIf-Range: " + ETAG,
     206,
     {},
     PHOTO.substr(0, 10)},
    {"IfRangeExactDate",
     THost::Listed,
     "GET " + CAT + "\r\nRange: bytes=0-9\r\nIf-Range: " + LAST_MODIFIED,
     206,
     {},
     PHOTO.substr(0, 10)},
    {"IfRangeOldTag",
     THost::Listed,
     "GET " + CAT + "\r\nRange: bytes=0-9\r\nIf-Range: \"x\"",
     200,
     {{"Content-Range", ABSENT}},
     PHOTO},
    {"IfRangeWeakTag",
     THost::Listed,
     "GET " + CAT + "\r\nRange: bytes=0-9\r\nIf-Range: " + WEAK,
     200,
     {},
     PHOTO},
    {"IfRangeOtherDate",
     THost::Listed,
     "GET " + CAT + "\r\nRange: bytes=0-9\r\nIf-Range: " + BEFORE,
     200,
     {},
     PHOTO},

    {"OptionsOnAPath",
     THost::Listed,
     "OPTIONS " + CAT,
     204,
     {{"Allow", "GET, HEAD, POST, OPTIONS"}, {"Content-Length", ABSENT}, {"Date", ANY}},
     ""},
    {"OptionsOfTheHostsOwnRoute",
     THost::Listed,
     "OPTIONS /health",
     204,
     {{"Allow", "GET, HEAD, OPTIONS"}},
     ""},
    {"OptionsStar", THost::Listed, "OPTIONS *", 204, {{"Allow", "GET, HEAD, POST, OPTIONS"}}, ""},
    {"OptionsOnAnUnknownPath",
     THost::Listed,
     "OPTIONS /nowhere",
     404,
     {{"Allow", ABSENT}},
     R"({"description":"no resource answers this path","error":"Not Found"})"},

    {"ListedOrigin",
     THost::Listed,
     "GET " + CAT + "\r\n" + ORIGIN_A.substr(0, ORIGIN_A.size() - 2),
     200,
     {{"Access-Control-Allow-Origin", "https://a.example"},
      {"Vary", "Origin"},
      {"Access-Control-Expose-Headers", ANY}},
     PHOTO},
    {"ListedOriginOnA404",
     THost::Listed,
     "GET /images/dog/photo\r\nOrigin: http://b.example:8080",
     404,
     {{"Access-Control-Allow-Origin", "http://b.example:8080"}},
     NOT_FOUND},
    {"ListedOriginOnA413",
     THost::Listed,
     "POST " + CAT + "\r\n" + ORIGIN_A + "Content-Length: " + std::to_string(MAX_BODY + 1),
     413,
     {{"Access-Control-Allow-Origin", "https://a.example"}, {"Vary", "Origin"}},
     ANY},
    {"UnlistedOrigin",
     THost::Listed,
     "GET " + CAT + "\r\nOrigin: https://evil.example",
     200,
     {{"Access-Control-Allow-Origin", ABSENT},
      {"Access-Control-Expose-Headers", ABSENT},
      {"Vary", "Origin"}},
     PHOTO},
    {"Preflight",
     THost::Listed,
     "OPTIONS " + CAT + "\r\n" + ORIGIN_A + PREFLIGHT +
         "Access-Control-Request-Headers: content-type",
     204,
     {{"Access-Control-Allow-Origin", "https://a.example"},
      {"Access-Control-Allow-Methods", "GET, HEAD, POST, OPTIONS"},
      {"Access-Control-Allow-Headers", "content-type"},
      {"Access-Control-Max-Age", ANY},
      {"Content-Length", ABSENT}},
     ""},
    {"PreflightOfAnUnlistedOrigin",
     THost::Listed,
     "OPTIONS " + CAT + "\r\nOrigin: https://evil.example\r\n" +
         PREFLIGHT.substr(0, PREFLIGHT.size() - 2),
     403,
     {{"Access-Control-Allow-Origin", ABSENT}, {"Access-Control-Allow-Methods", ABSENT}},
     R"({"description":"this origin may not call the host","error":"Forbidden"})"},
    {"OriginInAChunkedBodysTrailer",
     THost::Listed,
     "POST /images/trailer/photo\r\nTransfer-Encoding: chunked",
     200,
     {{"Access-Control-Allow-Origin", ABSENT}, {"Vary", "Origin"}},
     ANY,
     "5\r\nhello\r\n0\r\n" + ORIGIN_A + "\r\n"},
    {"AnyOrigin",
     THost::Open,
     "GET " + CAT + "\r\nOrigin: https://c.example",
     200,
     {{"Access-Control-Allow-Origin", "*"},
      {"Vary", ABSENT},
      {"Cache-Control", "public, max-age=60"}},
     PHOTO},
    {"PreflightAnyOrigin",
     THost::Open,
     "OPTIONS " + CAT + "\r\nOrigin: https://c.example\r\n" +
         PREFLIGHT.substr(0, PREFLIGHT.size() - 2),
     204,
     {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Methods", ANY}},
     ""},
};

// Joins the fixture to the table, so each row runs with the store as SetUp leaves it.
class FileServerAnswer : public FileServer, public testing::WithParamInterface<TAnswerCase> {};

// Turns a row into a request, sends it to the row's host and checks status, fields and body. The
// tag is worked out here and not in the table, because the table is built before SetUp writes the
// photo.
TEST_P(FileServerAnswer, IsExact) {
  const TAnswerCase& Case = GetParam();
  const std::string Tag = ExpectedETag(Photo("cat"));
  // Puts the real tag in place of each mark. The search goes on after the text just put in, at At
  // + Tag.size(), so replaced text is not searched again.
  auto WithTag = [&](std::string AText) {
    for (std::size_t At = AText.find(ETAG); At != std::string::npos;
         At = AText.find(ETAG, At + Tag.size()))
      AText.replace(At, ETAG.size(), Tag);
    return AText;
  };
  std::string Request = WithTag(Case.Request);
  // The version belongs at the end of the request line. In a row without fields find gives npos,
  // which min turns into the end of the string; insert would throw on npos itself.
  Request.insert(std::min(Request.find("\r\n"), Request.size()), " HTTP/1.1");
  // The first line break ends the row's last line, and the empty line ends the header. Connection:
  // close asks the host to close after its answer.
  Request += "\r\nHost: x\r\nConnection: close\r\n\r\n";
  // The 413 rows announce 4097 bytes but only 10 are sent, so the refusal has to come from the
  // announced length and not from counting the body.
  if (Case.Status == 413) Request += std::string(10, 'x');
  Request += Case.Sent;
  const TRawAnswer A = Exchange((Case.Host == THost::Listed ? Listed : Open)->Port(), Request);
  EXPECT_EQ(A.Status, Case.Status);
  for (const auto& [Name, Value] : Case.Fields) {
    // ANY wants the field present, an empty Value wants it absent, and other text must match once
    // its marks are replaced. An empty Value does not equal ANY, so it falls to the second branch.
    if (Value == ANY)
      EXPECT_TRUE(A.Field(Name)) << Name;
    else
      EXPECT_EQ(A.Field(Name), Value ? std::optional(WithTag(*Value)) : std::nullopt) << Name;
  }
  // Checked for all rows, including those whose Fields do not mention Date.
  EXPECT_TRUE(A.Field("Date"));
  if (Case.Body != ANY) {
    EXPECT_TRUE(A.Body == Case.Body) << A.Body.size() << " bytes\n" << A.Body.substr(0, 200);
  }
}

// Each row becomes a test of its own, such as Requests/FileServerAnswer.IsExact/RangeSuffix, which
// --gtest_filter can pick.
INSTANTIATE_TEST_SUITE_P(Requests, FileServerAnswer, testing::ValuesIn(ANSWER_CASES),
                         [](const testing::TestParamInfo<TAnswerCase>& AInfo) {
                           // gtest takes only letters, digits and underscores here and wants each
                           // name once, which binds the Name of a new row.
                           return std::string(AInfo.param.Name);
                         });

// A HEAD on a connection kept open leaves nothing behind that the next answer could be read
// from: each of three answers on the connection starts where the one before ended.
TEST_F(FileServer, HeadAnswersLeaveTheConnectionInStep) {
  TRawConnection C(Listed->Port());
  const std::string Host = " HTTP/1.1\r\nHost: x\r\n\r\n";
  // All three requests go out at once on one connection. Close on the last one lets
  // ReadUntilClosed return.
  C.Send("HEAD /images/cat/photo" + Host + "HEAD /images/dog/photo" + Host +
         "PUT /images/cat/photo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  TAnswerReader Answers(C.ReadUntilClosed());
  // A HEAD answer announces the length a GET would have but carries no body, so the reader has to
  // be told not to expect 1000 bytes. If the host did send them, the next answer would not begin
  // with a status line.
  const std::optional<TRawAnswer> Found = Answers.Next(TAnswerBody::None);
  const std::optional<TRawAnswer> Missing = Answers.Next(TAnswerBody::None);
  ASSERT_TRUE(Found && Missing) << Answers.Rest();
  ASSERT_EQ(Missing->StatusLine, "HTTP/1.1 404 Not Found");
  const std::optional<TRawAnswer> Refused = Answers.Next();
  ASSERT_TRUE(Refused) << Answers.Rest();
  EXPECT_EQ(Refused->StatusLine, "HTTP/1.1 405 Method Not Allowed");
}

TEST_F(FileServer, ReplacedWithinOneSecondAtTheSameSizeGivesANewTag) {
  const std::string Url = Listed->Url() + "/images/twin/photo";
  std::vector<std::string> Tags;
  std::vector<std::int64_t> Seconds;
  // Two uploads of 2000 bytes with different content: the size part of the tag stays 7d0, so the
  // time part has to tell them apart.
  for (unsigned Seed : {1u, 2u}) {
    WriteFile(Dir.File("photo.jpg"), RandomBytes(2000, Seed));
    ASSERT_EQ(Curl({"-F", "photo=@" + Dir.File("photo.jpg") + ";type=image/jpeg", Url}).Status,
              200);
    TCurlResult Got = Curl({Url});
    ASSERT_EQ(Got.Status, 200);
    ASSERT_EQ(Got.Body, RandomBytes(2000, Seed));
    ASSERT_TRUE(Got.Header("ETag"));
    Tags.push_back(*Got.Header("ETag"));
    EXPECT_EQ(*Got.Header("ETag"), ExpectedETag(Photo("twin")));
    struct stat Info {};
    stat(Photo("twin").c_str(), &Info);
    Seconds.push_back(Info.st_mtim.tv_sec);
  }
  EXPECT_NE(Tags[0], Tags[1]);
  // Whether both uploads fell into one second depends on the clock, so it is noted in the test
  // report and not demanded. If they did, the nanoseconds alone made the tags differ.
  RecordProperty("same_second", Seconds[0] == Seconds[1] ? "yes" : "no");
  // The old tag no longer revalidates; the new one does.
  EXPECT_EQ(Curl({"-H", "If-None-Match: " + Tags[0], Url}).Status, 200);
  EXPECT_EQ(Curl({"-H", "If-None-Match: " + Tags[1], Url}).Status, 304);
}

TEST_F(FileServer, CurlAsUsersRunIt) {
  const std::string Url = Listed->Url() + "/images/cat/photo";
  // curl -I: the header of the photo.
  TProgramResult Head = RunProgram({"curl", "-sS", "-I", Url});
  ASSERT_EQ(Head.ExitCode, 0) << Head.Stderr;
  // rfind with position 0 matches at the start only, so the output has to begin with this line.
  EXPECT_EQ(Head.Stdout.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << Head.Stdout;
  EXPECT_NE(Head.Stdout.find("Content-Length: 1000\r\n"), std::string::npos) << Head.Stdout;
  EXPECT_NE(Head.Stdout.find("ETag: " + ExpectedETag(Photo("cat")) + "\r\n"), std::string::npos);
  EXPECT_NE(Head.Stdout.find("Last-Modified: " + LAST_MODIFIED + "\r\n"), std::string::npos);

  // curl -C -: a download cut off after 377 bytes resumes to the exact photo.
  const std::string Partial = Dir.File("partial.jpg");
  // With "-C -" curl takes the offset from this file's size and asks for the bytes from 377 on;
  // the 623 that are missing are appended to it.
  WriteFile(Partial, PHOTO.substr(0, 377));
  TProgramResult Resume = RunProgram({"curl", "-sS", "-C", "-", "-o", Partial, Url});
  ASSERT_EQ(Resume.ExitCode, 0) << Resume.Stderr;
  EXPECT_TRUE(ReadFile(Partial) == PHOTO) << ReadFile(Partial).size() << " bytes";

  // curl -z FILE: a copy as new as the photo is not fetched again.
  const std::string Copy = Dir.File("copy.jpg");
  WriteFile(Copy, "the copy the user has");
  // curl sends this file's time as If-Modified-Since, which then equals LAST_MODIFIED. The content
  // plays no part, so it may differ from the photo.
  SetModified(Copy, MODIFIED, 0);
  // The body goes to the file named by -o, which leaves stdout to the status that -w prints.
  TProgramResult Fresh =
      RunProgram({"curl", "-sS", "-z", Copy, "-o", Dir.File("fetched"), "-w", "%{http_code}", Url});
  ASSERT_EQ(Fresh.ExitCode, 0) << Fresh.Stderr;
  EXPECT_EQ(Fresh.Stdout, "304");
  // Passes both when curl made no file and when it left an empty one.
  EXPECT_FALSE(fs::exists(Dir.File("fetched")) && !ReadFile(Dir.File("fetched")).empty());
  // An older copy is fetched.
  SetModified(Copy, MODIFIED - 60, 0);
  TProgramResult Stale =
      RunProgram({"curl", "-sS", "-z", Copy, "-o", Dir.File("fetched"), "-w", "%{http_code}", Url});
  EXPECT_EQ(Stale.Stdout, "200");
  EXPECT_TRUE(ReadFile(Dir.File("fetched")) == PHOTO);
}

}  // namespace
