/*
 * Plans answers and writes header blocks without a socket, then compares them with tables of
 * expected results. FileAnswer and small lambdas build the answers, and Planned plans each one
 * twice, into a new plan and into one kept from earlier rows, so text or fields left behind by a
 * previous answer show up as a difference. FieldOf then looks up single header fields, where an
 * empty result means the field is missing. The WriteHead test fills its plans by hand and so does
 * not depend on PlanAnswer.
 */
#include "http/AnswerPlan.h"

#include <gtest/gtest.h>

#include "http/ErrorAnswer.h"
#include "http/HttpRules.h"
#include "rtl/Classes.h"

namespace QuarnelHost {
namespace {

// The refused rows cover three separate reasons: a name that is not an HTTP token, a control
// character in the value, and a field that frames the message, in whatever case it is written.
// Bytes above 0x7F, as in the UTF-8 row, pass.
TEST(MaySendEndpointField, SendsWhatCannotBreakTheHeader) {
  const struct {
    // These are std::string because two rows hold a NUL, at which a C string would end. With the
    // length 6, "X-Nul\0" keeps its five characters and the NUL.
    std::string Name, Value;
    bool Sent;
  } CASES[] = {
      {"X-Photo-Id", "abc", true},
      {"Cache-Control", "max-age=60", true},
      {"X-Tab", "a\tb", true},
      {"X-Utf8", "caf\xC3\xA9", true},
      {"X-Empty-Value", "", true},
      {"", "no name", false},
      {"X-Split\r\nSet-Cookie", "a", false},
      {"X-Value", "a\r\nSet-Cookie: b", false},
      {"X-Lf", "a\nb", false},
      {"X-Cr", "a\rb", false},
      {std::string("X-Nul\0", 6), "a", false},
      {"X-Nul-Value", std::string("a\0b", 3), false},
      {"X-Bell", "a\x07", false},
      {"X-Del", "a\x7F", false},
      {"X Space", "a", false},
      {"X-Colon:", "a", false},
      {"Content-Length", "1", false},
      {"content-length", "1", false},
      {"Transfer-Encoding", "chunked", false},
      {"CONNECTION", "close", false},
  };
  for (const auto& C : CASES)
    EXPECT_EQ(MaySendEndpointField(C.Name, C.Value), C.Sent) << C.Name << ": " << C.Value;
}

constexpr std::int64_t NOW = 1700000000;
// The If-Range rows expect both the ETag and the Last-Modified date of a file this old to be
// accepted, so take care when moving it closer to NOW.
constexpr std::int64_t MODIFIED = NOW - 3600;
const std::string CONTENT = "0123456789";

// A 200 answer with a 10-byte file body modified an hour before NOW.
TAnswer FileAnswer() {
  TAnswer Answer;
  Answer.Response->GetBody().SetStream(new rtl::TStringStream(CONTENT), "image/jpeg", true);
  // PlanAnswer takes the size for ranges and Content-Length from here rather than from the stream
  // or from File, so it has to match CONTENT.
  Answer.StreamLength = static_cast<std::int64_t>(CONTENT.size());
  // Setting File is what brings in the file rules; without it a 200 answer gets no ETag, no
  // preconditions and no ranges.
  Answer.File = TFileFacts{Answer.StreamLength, MODIFIED, 123};
  return Answer;
}

// The plan of the answer `AMake` builds, written over the plans of the answers planned before,
// as a session plans them; it must equal the plan of another such answer written afresh.
template <class TMake>
const TWirePlan& Planned(TMake&& AMake, const TRequestFacts& ARequest,
                         const TAnswerPolicy& APolicy) {
  // There is one such plan for each type of AMake, so the rows of one table share it. The
  // reference returned shows the latest plan, and the next call with the same type overwrites it.
  static TWirePlan Reused;
  // Two answers are needed because PlanAnswer changes the one it is given. After "bytes=2-4" its
  // status is 206, its offset 2 and its length 3, and a second planning would start from those
  // values.
  TAnswer First = AMake(), Second = AMake();
  TWirePlan Fresh;
  PlanAnswer(First, ARequest, APolicy, NOW, Fresh);
  PlanAnswer(Second, ARequest, APolicy, NOW, Reused);
  // Every member of the plan is compared. A new member of TWirePlan needs a line here, or its
  // leftovers from an earlier answer go unnoticed.
  EXPECT_EQ(Reused.Status, Fresh.Status);
  EXPECT_EQ(Reused.Fields, Fresh.Fields);
  EXPECT_EQ(Reused.Dropped, Fresh.Dropped);
  EXPECT_EQ(Reused.ContentLength, Fresh.ContentLength);
  EXPECT_EQ(Reused.Body, Fresh.Body);
  EXPECT_EQ(Reused.Text, Fresh.Text);
  EXPECT_EQ(Reused.StreamOffset, Fresh.StreamOffset);
  EXPECT_EQ(Reused.StreamLength, Fresh.StreamLength);
  return Reused;
}

// Names are compared with their case, and the first match wins, so a second field of the same name
// is not seen here.
std::optional<std::string> FieldOf(const TWirePlan& APlan, std::string_view AName) {
  for (const auto& [Name, Value] : APlan.Fields)
    if (Name == AName) return Value;
  return std::nullopt;
}

TEST(PlanAnswer, FileAnswersByRequest) {
  // The validators come from the same functions the plan uses, so the table does not tie itself to
  // the form of an ETag.
  const std::string ETAG = FileValidators(*FileAnswer().File, NOW).ETag;
  const std::string LAST_MODIFIED = FormatHttpDate(MODIFIED);
  TAnswerPolicy Policy;
  const struct {
    const char* Name;
    TRequestFacts Request;
    int Status;
    // Empty means that no Content-Length is announced, as for 304. The 412 and 416 rows also leave
    // it empty, but there the loop compares with the size of the text instead.
    std::optional<std::uint64_t> Length;
    TWirePlan::TBody Body;
    std::int64_t Offset, Count;
    // A value of nullopt demands that the field is missing; a field not named in the row is not
    // checked.
    std::vector<std::pair<const char*, std::optional<std::string>>> Fields;
  } CASES[] = {
      {"GET",
       {.Method = "GET"},
       200,
       10,
       TWirePlan::TBody::Stream,
       0,
       10,
       {{"ETag", ETAG},
        {"Last-Modified", LAST_MODIFIED},
        {"Cache-Control", "no-cache"},
        {"Accept-Ranges", "bytes"},
        {"Content-Type", "image/jpeg"},
        {"Content-Range", std::nullopt}}},
      {"HEAD",
       {.Method = "HEAD"},
       200,
       10,
       TWirePlan::TBody::None,
       0,
       0,
       {{"ETag", ETAG}, {"Content-Type", "image/jpeg"}}},
      {"revalidation",
       {.Method = "GET", .IfNoneMatch = ETAG},
       304,
       std::nullopt,
       TWirePlan::TBody::None,
       0,
       0,
       {{"ETag", ETAG},
        {"Last-Modified", LAST_MODIFIED},
        {"Cache-Control", "no-cache"},
        {"Content-Type", std::nullopt},
        {"Accept-Ranges", std::nullopt}}},
      {"failed If-Match",
       {.Method = "GET", .IfMatch = "\"other\""},
       412,
       std::nullopt,
       TWirePlan::TBody::Text,
       0,
       0,
       {{"ETag", std::nullopt}, {"Content-Type", "application/json"}}},
      {"range",
       {.Method = "GET", .Range = "bytes=2-4"},
       206,
       3,
       TWirePlan::TBody::Stream,
       2,
       3,
       {{"Content-Range", "bytes 2-4/10"}, {"ETag", ETAG}}},
      {"range of a HEAD is ignored",
       {.Method = "HEAD", .Range = "bytes=-4"},
       200,
       10,
       TWirePlan::TBody::None,
       0,
       0,
       {{"Content-Range", std::nullopt}, {"Accept-Ranges", "bytes"}}},
      {"unsatisfiable range",
       {.Method = "GET", .Range = "bytes=10-"},
       416,
       std::nullopt,
       TWirePlan::TBody::Text,
       0,
       0,
       {{"Content-Range", "bytes */10"}, {"ETag", std::nullopt}}},
      {"If-Range current",
       {.Method = "GET", .Range = "bytes=2-4", .IfRange = ETAG},
       206,
       3,
       TWirePlan::TBody::Stream,
       2,
       3,
       {}},
      {"If-Range stale",
       {.Method = "GET", .Range = "bytes=2-4", .IfRange = "\"old\""},
       200,
       10,
       TWirePlan::TBody::Stream,
       0,
       10,
       {{"Content-Range", std::nullopt}}},
      {"If-Range date",
       {.Method = "GET", .Range = "bytes=2-4", .IfRange = LAST_MODIFIED},
       206,
       3,
       TWirePlan::TBody::Stream,
       2,
       3,
       {}},
      {"no rules for other methods",
       {.Method = "POST", .IfNoneMatch = "*"},
       200,
       10,
       TWirePlan::TBody::Stream,
       0,
       10,
       {{"ETag", std::nullopt}}},
  };
  for (const auto& C : CASES) {
    const TWirePlan& Plan = Planned(FileAnswer, C.Request, Policy);
    EXPECT_EQ(Plan.Status, C.Status) << C.Name;
    // The length of an error body depends on its wording, so it is measured on the text of the
    // plan.
    if (C.Status == 412 || C.Status == 416)
      EXPECT_EQ(Plan.ContentLength, Plan.Text.size()) << C.Name;
    else
      EXPECT_EQ(Plan.ContentLength, C.Length) << C.Name;
    EXPECT_EQ(Plan.Body, C.Body) << C.Name;
    // A HEAD plan has the body None but keeps the stream length 10 of the answer, so the zeros in
    // the HEAD rows must not be compared.
    if (C.Body == TWirePlan::TBody::Stream) {
      EXPECT_EQ(Plan.StreamOffset, C.Offset) << C.Name;
      EXPECT_EQ(Plan.StreamLength, C.Count) << C.Name;
    }
    EXPECT_EQ(FieldOf(Plan, "Date"), FormatHttpDate(NOW)) << C.Name;
    // Date is added before the file rules run, and the 416 branch takes back only the fields added
    // after it, so it stays first in every row.
    EXPECT_EQ(Plan.Fields.front().first, "Date") << C.Name;
    EXPECT_EQ(FieldOf(Plan, "X-Content-Type-Options"), "nosniff") << C.Name;
    for (const auto& [Name, Value] : C.Fields)
      EXPECT_EQ(FieldOf(Plan, Name), Value) << C.Name << ": " << Name;
  }
}

// These answers have a JSON body and no File, so the file rules stay out even for status 200. The
// text is cleared for HEAD after its length has been taken.
TEST(PlanAnswer, HeadNeverCarriesABody) {
  for (int Status : {200, 404, 405, 500}) {
    auto Make = [&] { return ErrorAnswer(Status, "Some Error", "described"); };
    // PlanAnswer dumps with a handler that replaces invalid UTF-8. For this plain text that gives
    // the same bytes as the default dump, so the sizes can be compared.
    const std::size_t Length = Make().Response->GetBody().GetJSON().dump().size();
    const TWirePlan& Plan = Planned(Make, {.Method = "HEAD"}, {});
    EXPECT_EQ(Plan.Body, TWirePlan::TBody::None) << Status;
    EXPECT_EQ(Plan.Text, "") << Status;
    EXPECT_EQ(Plan.ContentLength, Length) << Status;
  }
}

// The five endpoint fields meet five outcomes: ETag loses to the host's, Date is skipped, Vary is
// merged, X-Kept goes through and Content-Length is dropped.
TEST(PlanAnswer, EndpointFieldsGiveWayToTheHosts) {
  auto Make = [] {
    TAnswer Answer = FileAnswer();
    auto& Headers = Answer.Response->GetHeaders();
    Headers.SetValue("ETag", "\"mine\"");
    Headers.SetValue("Date", "yesterday");
    Headers.SetValue("Vary", "Accept");
    Headers.SetValue("X-Kept", "yes");
    Headers.SetValue("Content-Length", "99");
    return Answer;
  };
  TAnswerPolicy Policy;
  Policy.CacheControl = "public, max-age=60";
  // A listed origin makes the host send "Vary: Origin" even though this request names no origin;
  // the merged Vary below needs it.
  Policy.Cors.Origins = {"https://a.example"};
  const TWirePlan& Plan = Planned(Make, {.Method = "GET"}, Policy);
  EXPECT_EQ(FieldOf(Plan, "ETag"), FileValidators(*Make().File, NOW).ETag);
  EXPECT_EQ(FieldOf(Plan, "Date"), FormatHttpDate(NOW));
  // The endpoint's value goes in front: ", " and then "Accept" are inserted at the start of
  // "Origin".
  EXPECT_EQ(FieldOf(Plan, "Vary"), "Accept, Origin");
  EXPECT_EQ(FieldOf(Plan, "X-Kept"), "yes");
  EXPECT_EQ(FieldOf(Plan, "Cache-Control"), "public, max-age=60");
  EXPECT_EQ(FieldOf(Plan, "Content-Length"), std::nullopt);
  // Dropped holds names that MaySendEndpointField refuses. The endpoint's ETag and Date are not
  // sent either, but they gave way to a host field and are not listed.
  EXPECT_EQ(Plan.Dropped, std::vector<std::string>{"Content-Length"});
  // FieldOf stops at the first Date, which is the host's, so a second one from the endpoint would
  // show only in a count.
  std::size_t Dates = 0;
  for (const auto& Field : Plan.Fields) Dates += Field.first == "Date";
  EXPECT_EQ(Dates, 1u);
}

TEST(PlanAnswer, CrossOriginFieldsAndPreflights) {
  TAnswerPolicy Listed;
  Listed.Cors.Origins = {"https://a.example", "http://b.example:8080"};
  TAnswerPolicy Any;
  Any.Cors.AnyOrigin = true;
  // PlanAnswer adds preflight fields to a 204 alone and copies the methods from this Allow field,
  // so both are needed for the preflight rows.
  auto NoContent = [] {
    TAnswer A;
    A.Status = 204;
    A.Response->GetHeaders().SetValue("Allow", "GET, HEAD, POST, OPTIONS");
    return A;
  };
  auto Error = [] { return ErrorAnswer(413, "Payload Too Large", "too large"); };
  const struct {
    const char* Name;
    // The rows that pass TAnswerPolicy{} bind this reference to a temporary. Brace initialization
    // of the aggregate keeps it alive as long as CASES.
    const TAnswerPolicy& Policy;
    // Neither lambda captures anything, so the unary plus turns each into a plain function pointer
    // and the rows can hold either. Sharing one type also makes all rows go through the same
    // reused plan.
    TAnswer (*Make)();
    TRequestFacts Request;
    int Status;
    std::vector<std::pair<const char*, std::optional<std::string>>> Fields;
  } CASES[] = {
      {"off",
       TAnswerPolicy{},
       +Error,
       {.Method = "POST", .Origin = "https://a.example"},
       413,
       {{"Access-Control-Allow-Origin", std::nullopt}, {"Vary", std::nullopt}}},
      {"listed origin on an error",
       Listed,
       +Error,
       {.Method = "POST", .Origin = "https://a.example"},
       413,
       {{"Access-Control-Allow-Origin", "https://a.example"}, {"Vary", "Origin"}}},
      {"origins compare without case",
       Listed,
       +Error,
       {.Method = "POST", .Origin = "HTTP://B.example:8080"},
       413,
       {{"Access-Control-Allow-Origin", "HTTP://B.example:8080"}}},
      {"unlisted origin",
       Listed,
       +Error,
       {.Method = "POST", .Origin = "https://evil.example"},
       413,
       {{"Access-Control-Allow-Origin", std::nullopt}, {"Vary", "Origin"}}},
      {"listed origin with another port",
       Listed,
       +Error,
       {.Method = "POST", .Origin = "http://b.example:8081"},
       413,
       {{"Access-Control-Allow-Origin", std::nullopt}}},
      {"no origin",
       Listed,
       +Error,
       {.Method = "POST"},
       413,
       {{"Access-Control-Allow-Origin", std::nullopt}, {"Vary", "Origin"}}},
      {"any origin",
       Any,
       +Error,
       {.Method = "POST", .Origin = "https://c.example"},
       413,
       {{"Access-Control-Allow-Origin", "*"}, {"Vary", std::nullopt}}},
      {"preflight",
       Listed,
       +NoContent,
       {.Method = "OPTIONS",
        .Origin = "https://a.example",
        .AccessControlRequestMethod = "POST",
        .AccessControlRequestHeaders = "content-type, x-photo"},
       204,
       {{"Access-Control-Allow-Origin", "https://a.example"},
        {"Access-Control-Allow-Methods", "GET, HEAD, POST, OPTIONS"},
        {"Access-Control-Allow-Headers", "content-type, x-photo"},
        {"Access-Control-Max-Age", std::to_string(CORS_MAX_AGE)}}},
      {"preflight asking for odd headers",
       Listed,
       +NoContent,
       {.Method = "OPTIONS",
        .Origin = "https://a.example",
        .AccessControlRequestMethod = "POST",
        .AccessControlRequestHeaders = "a\r\nb"},
       204,
       {{"Access-Control-Allow-Headers", std::nullopt}}},
      {"preflight of an unlisted origin",
       Listed,
       +NoContent,
       {.Method = "OPTIONS",
        .Origin = "https://evil.example",
        .AccessControlRequestMethod = "POST"},
       403,
       {{"Access-Control-Allow-Origin", std::nullopt},
        {"Access-Control-Allow-Methods", std::nullopt}}},
      {"plain OPTIONS from an unlisted origin",
       Listed,
       +NoContent,
       {.Method = "OPTIONS", .Origin = "https://evil.example"},
       204,
       {{"Allow", "GET, HEAD, POST, OPTIONS"}, {"Access-Control-Allow-Methods", std::nullopt}}},
      {"preflight while off",
       TAnswerPolicy{},
       +NoContent,
       {.Method = "OPTIONS", .Origin = "https://a.example", .AccessControlRequestMethod = "POST"},
       204,
       {{"Access-Control-Allow-Methods", std::nullopt}}},
  };
  for (const auto& C : CASES) {
    const TWirePlan& Plan = Planned(C.Make, C.Request, C.Policy);
    EXPECT_EQ(Plan.Status, C.Status) << C.Name;
    // The unlisted preflight starts as a 204 too but is replaced by a 403 with a body, so this
    // check goes by the expected status.
    if (C.Status == 204) {
      EXPECT_EQ(Plan.ContentLength, std::nullopt) << C.Name;
      EXPECT_EQ(Plan.Body, TWirePlan::TBody::None) << C.Name;
    }
    for (const auto& [Name, Value] : C.Fields)
      EXPECT_EQ(FieldOf(Plan, Name), Value) << C.Name << ": " << Name;
  }
}

// Each expected text is the whole block, down to the empty line, so the order of the lines is
// tested as well: fields, Content-Length, Connection.
TEST(WriteHead, StatusLineFieldsLengthAndConnection) {
  TWirePlan File;
  File.Fields = {{"Content-Type", "image/jpeg"}, {"ETag", "\"1\""}};
  // The length is kept apart from Fields, and WriteHead adds its line after them. NotModified
  // leaves it unset and gets no such line, whereas Odd sets it to 0 and does.
  File.ContentLength = 16384;
  TWirePlan NotModified;
  NotModified.Status = 304;
  NotModified.Fields = {{"ETag", "\"1\""}};
  TWirePlan Odd;
  // Beast has no reason text for 299, so the status line carries its "<unknown-status>".
  Odd.Status = 299;
  Odd.ContentLength = 0;
  const struct {
    const char* Name;
    const TWirePlan& Plan;
    // The version is written as its two decimal digits: 11 gives 11 / 10 = 1 and 11 % 10 = 1, so
    // "1.1".
    unsigned Version;
    // HTTP/1.1 keeps a connection open unless told otherwise and 1.0 closes it, so a Connection
    // line appears just where the row departs from that default.
    bool KeepAlive;
    const char* Head;
  } CASES[] = {
      {"1.1 kept", File, 11, true,
       "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nETag: \"1\"\r\nContent-Length: "
       "16384\r\n\r\n"},
      {"1.1 closed", NotModified, 11, false,
       "HTTP/1.1 304 Not Modified\r\nETag: \"1\"\r\nConnection: close\r\n\r\n"},
      {"1.0 kept", NotModified, 10, true,
       "HTTP/1.0 304 Not Modified\r\nETag: \"1\"\r\nConnection: keep-alive\r\n\r\n"},
      {"1.0 closed", Odd, 10, false, "HTTP/1.0 299 <unknown-status>\r\nContent-Length: 0\r\n\r\n"},
  };
  // Starts filled, and each later row finds the block of the row before, so text that WriteHead
  // failed to replace would show.
  std::string Head = "what the last answer left";
  for (const auto& C : CASES) {
    WriteHead(C.Plan, C.Version, C.KeepAlive, Head);
    EXPECT_EQ(Head, C.Head) << C.Name;
  }
}

TEST(CorsOriginText, AcceptsSerializedOriginsOnly) {
  // "*" and "null" count as origins here although they have no scheme or host; the others are a
  // scheme, a host and an optional port.
  for (const char* Good : {"*", "null", "https://a.example", "http://127.0.0.1:8080",
                           "http://[::1]:8080", "app+x://host"})
    EXPECT_TRUE(IsCorsOriginText(Good)) << Good;
  // A slash after the host is already too much, since an origin has no path. "*" is accepted alone
  // but not as part of a host name, and the line break must fail because it could split a header.
  for (const char* Bad :
       {"", "a.example", "https://a.example/", "https://a.example/path", "https://", "://a.example",
        "https://a b", "https://a.example\r\n", "https://user@a.example", "*.example.org"})
    EXPECT_FALSE(IsCorsOriginText(Bad)) << Bad;
}

}  // namespace
}  // namespace QuarnelHost
