// Fuzz target for the rules the host answers a file with: byte ranges, HTTP dates, entity tags,
// preconditions (of a GET or HEAD, and of a change) and cross-origin fields, driven through the
// answer planner as a session drives it, and each rule also on its own. An input reads like a
// request header: a first line with the method, then "Name: value" lines. Besides the request
// fields the planner reads (Range, If-Range, If-Match, If-None-Match, If-Modified-Since,
// If-Unmodified-Since, Origin, Access-Control-Request-Method, Access-Control-Request-Headers;
// repeated ones joined with ", "), three lines describe the file and the host: "Size: BYTES",
// "Modified: SECONDS[.NANOSECONDS]", "Now: SECONDS" and "Cors: ORIGIN..." (space-separated, "*"
// for any; the ones --cors-origin would refuse are left out, as it leaves them out).
//
// Properties, each a crash when broken: a range part lies inside the file and the Content-Range
// says so; a date that parses prints as an IMF-fixdate that parses back to the same second; the
// dates the answer carries parse back to what they stand for; no field name or value produced
// holds CR, LF or NUL, and the header block is lines of "name: value" closed by CRLF; a strong
// match of entity tags is a weak one too; 412 and 304 come only from their fields; a cross-origin
// field names only an origin the policy allows.
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/AnswerPlan.h"
#include "http/Cors.h"
#include "http/HttpRules.h"
#include "rtl/Classes.h"
#include "rtl/SysUtils.h"

namespace {

using namespace QuarnelHost;

// Ends the run with a message when `ACondition` is false: a broken property is a crash.
void Check(bool ACondition, const char* AProperty) {
  if (ACondition) return;
  std::fprintf(stderr, "fuzz_answer: broken property: %s\n", AProperty);
  std::abort();
}

bool HoldsLineBreakOrNul(std::string_view AText) {
  return AText.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::optional<std::int64_t> Number(std::string_view AText) {
  std::int64_t Value = 0;
  AText = rtl::TrimView(AText);
  const auto [End, Error] = std::from_chars(AText.data(), AText.data() + AText.size(), Value);
  if (Error != std::errc() || End == AText.data()) return std::nullopt;
  return Value;
}

// The seconds an IMF-fixdate can show: years 0000 to 9999.
constexpr std::int64_t FIRST_PRINTABLE = -62167219200, LAST_PRINTABLE = 253402300799;

struct TInput {
  TRequestFacts Request;
  TFileFacts File{1000, 784111777, 0};
  std::int64_t Now = 784111800;
  TCorsPolicy Cors;
};

TInput Read(std::string_view AText) {
  TInput Input;
  const std::size_t FirstEnd = AText.find('\n');
  Input.Request.Method = std::string(AText.substr(0, FirstEnd));
  AText = FirstEnd == std::string_view::npos ? std::string_view() : AText.substr(FirstEnd + 1);
  const std::array<std::pair<std::string_view, std::string TRequestFacts::*>, 9> FIELDS = {{
      {"Range", &TRequestFacts::Range},
      {"If-Range", &TRequestFacts::IfRange},
      {"If-Match", &TRequestFacts::IfMatch},
      {"If-None-Match", &TRequestFacts::IfNoneMatch},
      {"If-Modified-Since", &TRequestFacts::IfModifiedSince},
      {"If-Unmodified-Since", &TRequestFacts::IfUnmodifiedSince},
      {"Origin", &TRequestFacts::Origin},
      {"Access-Control-Request-Method", &TRequestFacts::AccessControlRequestMethod},
      {"Access-Control-Request-Headers", &TRequestFacts::AccessControlRequestHeaders},
  }};
  while (!AText.empty()) {
    const std::size_t End = AText.find('\n');
    const std::string_view Line = AText.substr(0, End);
    AText = End == std::string_view::npos ? std::string_view() : AText.substr(End + 1);
    const std::size_t Colon = Line.find(':');
    if (Colon == std::string_view::npos) continue;
    const std::string_view Name = Line.substr(0, Colon);
    std::string_view Value = Line.substr(Colon + 1);
    while (!Value.empty() && (Value.front() == ' ' || Value.front() == '\t'))
      Value.remove_prefix(1);
    if (rtl::SameText(Name, "Size")) {
      // A file's size is what fstat gives: never negative.
      if (auto Size = Number(Value); Size && *Size >= 0) Input.File.Size = *Size;
    } else if (rtl::SameText(Name, "Modified")) {
      const std::size_t Dot = Value.find('.');
      if (auto Seconds = Number(Value.substr(0, Dot))) Input.File.ModifiedSeconds = *Seconds;
      if (Dot != std::string_view::npos)
        if (auto Nanoseconds = Number(Value.substr(Dot + 1)))
          Input.File.ModifiedNanoseconds = std::abs(*Nanoseconds % 1'000'000'000);
    } else if (rtl::SameText(Name, "Now")) {
      // The host's clock: a time an IMF-fixdate can show.
      if (auto Now = Number(Value); Now && *Now >= 0 && *Now <= LAST_PRINTABLE) Input.Now = *Now;
    } else if (rtl::SameText(Name, "Cors")) {
      for (std::size_t At = 0; At < Value.size();) {
        const std::size_t Space = std::min(Value.find(' ', At), Value.size());
        const std::string_view Origin = Value.substr(At, Space - At);
        if (Origin == "*")
          Input.Cors.AnyOrigin = true;
        else if (!Origin.empty() && IsCorsOriginText(Origin))
          Input.Cors.Origins.emplace_back(Origin);
        At = Space + 1;
      }
    } else {
      for (const auto& [Field, Member] : FIELDS)
        if (rtl::SameText(Name, Field)) {
          std::string& Into = Input.Request.*Member;
          if (!Into.empty()) Into += ", ";
          Into.append(Value);
        }
    }
  }
  return Input;
}

void CheckDate(std::string_view AText) {
  const std::optional<std::int64_t> Seconds = ParseHttpDate(AText);
  if (!Seconds) return;
  const std::string Printed = FormatHttpDate(*Seconds);
  Check(Printed.size() == 29, "a parsed date prints as an IMF-fixdate");
  Check(ParseHttpDate(Printed) == Seconds, "a parsed date prints back to the same second");
  Check(FormatHttpDate(*ParseHttpDate(Printed)) == Printed, "a printed date prints the same");
}

void CheckRange(std::string_view ARange, std::int64_t ASize) {
  const TRangeChoice Range = SelectRange(ARange, ASize);
  if (Range.Kind != TRangeChoice::TKind::Part) return;
  Check(Range.First >= 0 && Range.Length >= 1 && Range.Length <= ASize - Range.First,
        "a range part lies inside the file");
}

void CheckEntityTags(std::string_view AList, const TValidators& AFile) {
  for (std::string_view Tag : {std::string_view(AFile.ETag), std::string_view("W/\"x\"")})
    if (EntityTagListMatches(AList, Tag, false))
      Check(EntityTagListMatches(AList, Tag, true), "a strong match is a weak match");
  Check(EntityTagListMatches(AFile.ETag, AFile.ETag, false), "a tag matches itself strongly");
  Check(EntityTagListMatches(" * ", AFile.ETag, false), "* matches any current tag");
}

void CheckChange(const TConditions& AConditions, const TValidators& AFile) {
  if (AConditions.IfMatch.empty() && AConditions.IfNoneMatch.empty() &&
      AConditions.IfUnmodifiedSince.empty())
    Check(ChangePreconditionsHold(AConditions, AFile) &&
              ChangePreconditionsHold(AConditions, std::nullopt),
          "a change without preconditions goes ahead");
  if (!AConditions.IfMatch.empty())
    Check(!ChangePreconditionsHold(AConditions, std::nullopt),
          "If-Match fails where nothing is there");
  else
    Check(ChangePreconditionsHold(AConditions, std::nullopt),
          "only If-Match stops a change where nothing is there");
}

std::string_view FieldValue(const TWirePlan& APlan, std::string_view AName) {
  for (const auto& [Name, Value] : APlan.Fields)
    if (rtl::SameText(Name, AName)) return Value;
  return {};
}

void CheckPlan(const TInput& AInput, const TWirePlan& APlan, const std::string& AHead) {
  for (const auto& [Name, Value] : APlan.Fields) {
    Check(IsFieldName(Name), "every field name is a token");
    Check(!HoldsLineBreakOrNul(Value), "no field value holds CR, LF or NUL");
  }
  Check(AHead.size() >= 4 && AHead.compare(AHead.size() - 4, 4, "\r\n\r\n") == 0,
        "the header block ends with an empty line");
  Check(AHead.find('\0') == std::string::npos, "the header block holds no NUL");
  std::size_t Lines = 0;
  for (std::size_t At = 0; At + 2 < AHead.size(); ++Lines) {
    const std::size_t End = AHead.find("\r\n", At);
    const std::string_view Line(AHead.data() + At, End - At);
    Check(Line.find_first_of("\r\n") == std::string_view::npos, "no bare CR or LF in a line");
    if (Lines > 0) Check(Line.find(": ") != std::string_view::npos, "a field line has a colon");
    At = End + 2;
  }

  const TRequestFacts& Request = AInput.Request;
  const std::int64_t Size = AInput.File.Size;
  if (APlan.Status == 206) {
    Check(APlan.Body == TWirePlan::TBody::Stream, "a part is sent from the file");
    Check(APlan.StreamOffset >= 0 && APlan.StreamLength >= 1 &&
              APlan.StreamLength <= Size - APlan.StreamOffset,
          "a range part lies inside the file");
    Check(FieldValue(APlan, "Content-Range") ==
              "bytes " + std::to_string(APlan.StreamOffset) + "-" +
                  std::to_string(APlan.StreamOffset + APlan.StreamLength - 1) + "/" +
                  std::to_string(Size),
          "Content-Range names the part sent");
    Check(APlan.ContentLength == static_cast<std::uint64_t>(APlan.StreamLength),
          "a part announces its own length");
  }
  if (APlan.Status == 416)
    Check(FieldValue(APlan, "Content-Range") == "bytes */" + std::to_string(Size),
          "an unsatisfiable range names the size");
  if (APlan.Status == 200 && APlan.Body == TWirePlan::TBody::Stream)
    Check(APlan.StreamOffset == 0 && APlan.StreamLength == Size, "a whole answer is the file");
  if (APlan.Status == 412)
    Check(!Request.IfMatch.empty() || !Request.IfUnmodifiedSince.empty(),
          "412 comes only from If-Match or If-Unmodified-Since");
  if (APlan.Status == 304) {
    Check(!Request.IfNoneMatch.empty() || !Request.IfModifiedSince.empty(),
          "304 comes only from If-None-Match or If-Modified-Since");
    Check(APlan.Body == TWirePlan::TBody::None && !APlan.ContentLength, "304 has no content");
  }

  Check(ParseHttpDate(FieldValue(APlan, "Date")) == AInput.Now, "Date parses back to now");
  if (const std::string_view LastModified = FieldValue(APlan, "Last-Modified");
      !LastModified.empty()) {
    const std::int64_t Expected = std::min(AInput.File.ModifiedSeconds, AInput.Now);
    if (Expected >= FIRST_PRINTABLE)
      Check(ParseHttpDate(LastModified) == Expected, "Last-Modified parses back to the file's");
  }

  const std::string_view AllowOrigin = FieldValue(APlan, "Access-Control-Allow-Origin");
  if (!AllowOrigin.empty()) {
    Check(AllowOrigin == "*"
              ? AInput.Cors.AnyOrigin
              : AllowOrigin == Request.Origin && CorsAllows(AInput.Cors, AllowOrigin),
          "Access-Control-Allow-Origin names an allowed origin");
  }
  if (const std::string_view AllowHeaders = FieldValue(APlan, "Access-Control-Allow-Headers");
      !AllowHeaders.empty())
    Check(AllowHeaders == Request.AccessControlRequestHeaders,
          "Access-Control-Allow-Headers echoes the field names asked for");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const TInput Input = Read(std::string_view(reinterpret_cast<const char*>(AData), ASize));
  const TRequestFacts& Request = Input.Request;

  for (std::string_view Date :
       {Request.IfModifiedSince, Request.IfUnmodifiedSince, Request.IfRange})
    CheckDate(Date);
  if (Input.File.ModifiedSeconds >= FIRST_PRINTABLE && Input.File.ModifiedSeconds <= LAST_PRINTABLE)
    CheckDate(FormatHttpDate(Input.File.ModifiedSeconds));
  CheckRange(Request.Range, Input.File.Size);
  const TValidators Validators = FileValidators(Input.File, Input.Now);
  CheckEntityTags(Request.IfMatch, Validators);
  CheckEntityTags(Request.IfNoneMatch, Validators);
  CheckChange(
      {Request.IfMatch, Request.IfNoneMatch, Request.IfModifiedSince, Request.IfUnmodifiedSince},
      Validators);
  for (const auto& [Name, Value] :
       CorsPreflightFields("GET, HEAD, POST, OPTIONS", Request.AccessControlRequestHeaders))
    Check(IsFieldName(Name) && !HoldsLineBreakOrNul(Value), "a preflight field is clean");

  // The answer an endpoint gives: the file for GET and HEAD, the 204 with Allow for OPTIONS,
  // an empty 200 for anything else.
  rtl::TStringStream Content("");  // lent to the answer, so it outlives it
  TAnswer Answer;
  if (Request.Method == "GET" || Request.Method == "HEAD") {
    Answer.Response->GetBody().SetStream(&Content, "image/jpeg", false);
    Answer.File = Input.File;
    Answer.StreamLength = Input.File.Size;
  } else if (Request.Method == "OPTIONS") {
    Answer.Status = 204;
    Answer.Response->GetHeaders().SetValue("Allow", "GET, HEAD, POST, OPTIONS");
  }
  TAnswerPolicy Policy;
  Policy.Cors = Input.Cors;
  TWirePlan Plan;
  PlanAnswer(Answer, Request, Policy, Input.Now, Plan);
  std::string Head;
  WriteHead(Plan, 11, true, Head);
  CheckPlan(Input, Plan, Head);
  return 0;
}
