// Answer plans.
#include "AnswerPlan.h"

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <charconv>

#include "ErrorAnswer.h"
#include "HttpRules.h"
#include "rtl/SysUtils.h"

namespace QuarnelHost {

namespace {

// Refusing CR and LF keeps a value from starting a header line of its own. Bytes from 0x80 up
// pass, which needs the unsigned cast.
bool IsFieldValue(std::string_view AValue) {
  return std::none_of(AValue.begin(), AValue.end(), [](char C) {
    const auto Byte = static_cast<unsigned char>(C);
    return (Byte < 0x20 && Byte != '\t') || Byte == 0x7F;
  });
}

// These fields describe the connection and the body's length, which WriteHead states from the
// plan; a second, differing copy from an endpoint would contradict it.
bool IsFramingField(std::string_view AName) {
  return rtl::SameText(AName, "Content-Length") || rtl::SameText(AName, "Transfer-Encoding") ||
         rtl::SameText(AName, "Connection");
}

bool NeverHasContent(int AStatus) { return AStatus < 200 || AStatus == 204 || AStatus == 304; }

// The file rules of a 200 GET or HEAD answer; the fields they add go to `AHost`.
void ApplyFileRules(TAnswer& AAnswer, const TRequestFacts& ARequest, const TAnswerPolicy& APolicy,
                    std::int64_t ANow, THeaderFields& AHost) {
  const TValidators Validators = FileValidators(*AAnswer.File, ANow);
  const TPrecondition Precondition =
      EvaluatePreconditions({ARequest.IfMatch, ARequest.IfNoneMatch, ARequest.IfModifiedSince,
                             ARequest.IfUnmodifiedSince},
                            Validators);
  // This comes before any field is added, so the 412 carries no validators of the file.
  if (Precondition == TPrecondition::Failed) {
    AAnswer = ErrorAnswer(412, "Precondition Failed",
                          "the current representation does not meet the request's preconditions");
    return;
  }
  if (!APolicy.CacheControl.empty()) AHost.emplace_back("Cache-Control", APolicy.CacheControl);
  AHost.emplace_back("ETag", Validators.ETag);
  AHost.emplace_back("Last-Modified", FormatHttpDate(Validators.LastModified));
  // A 304 leaves with the caching fields and validators added so far, but before Accept-Ranges and
  // the range rules.
  if (Precondition == TPrecondition::NotModified) {
    AAnswer.Status = 304;
    return;
  }
  AHost.emplace_back("Accept-Ranges", "bytes");
  // Ranges are defined for GET alone; a HEAD announces the whole representation.
  if (ARequest.Method != "GET" || ARequest.Range.empty() ||
      (!ARequest.IfRange.empty() && !IfRangeHolds(ARequest.IfRange, Validators, ANow)))
    return;
  // The full size is kept because StreamLength is about to shrink to the part, while Content-Range
  // must still name the whole.
  const std::int64_t Size = AAnswer.StreamLength;
  const TRangeChoice Range = SelectRange(ARequest.Range, Size);
  // For a part with First 200 and Length 300 of 1000 bytes, the field reads "bytes 200-499/1000",
  // as the last position is inclusive. The offset is added to, not set, since the representation
  // may itself start inside the stream. A choice that is neither Part nor Unsatisfiable leaves the
  // whole 200 answer.
  if (Range.Kind == TRangeChoice::TKind::Part) {
    AAnswer.Status = 206;
    AAnswer.StreamOffset += Range.First;
    AAnswer.StreamLength = Range.Length;
    AHost.emplace_back("Content-Range", "bytes " + std::to_string(Range.First) + "-" +
                                            std::to_string(Range.First + Range.Length - 1) + "/" +
                                            std::to_string(Size));
  } else if (Range.Kind == TRangeChoice::TKind::Unsatisfiable) {
    AAnswer = ErrorAnswer(416, "Range Not Satisfiable",
                          "the requested range lies outside the " + std::to_string(Size) +
                              " bytes of the representation");
    // The ETag and the other fields gathered above describe the file, not this error text.
    AHost.clear();
    AHost.emplace_back("Content-Range", "bytes */" + std::to_string(Size));
  }
}

}  // namespace

// An unsuitable field is left out and its name recorded, so one bad field does not fail the whole
// answer.
TFieldSelection SelectEndpointFields(const THeaderFields& AFields) {
  TFieldSelection Selection;
  Selection.Send.reserve(AFields.size());
  for (const auto& [Name, Value] : AFields) {
    if (IsFieldName(Name) && IsFieldValue(Value) && !IsFramingField(Name))
      Selection.Send.emplace_back(Name, Value);
    else
      Selection.Dropped.push_back(Name);
  }
  return Selection;
}

// Settles the answer in a fixed order: preflight, file rules, header fields, then body. The first
// two may replace AAnswer or change its status and stream range, so everything read from it
// afterwards depends on their having run.
TWirePlan PlanAnswer(TAnswer& AAnswer, const TRequestFacts& ARequest, const TAnswerPolicy& APolicy,
                     std::int64_t ANow) {
  const bool Head = ARequest.Method == "HEAD";
  THeaderFields Own;  // the host's fields; they replace an endpoint's field of the same name
  Own.reserve(12);    // room for a file answer's fields with the cross-origin ones

  const bool Preflight = ARequest.Method == "OPTIONS" && APolicy.Cors.Enabled() &&
                         !ARequest.Origin.empty() && !ARequest.AccessControlRequestMethod.empty();
  // Only a 204 is handled as a preflight answer, so an OPTIONS request answered with another
  // status keeps that answer. The methods offered come from its Allow field.
  if (Preflight && AAnswer.Status == 204) {
    if (CorsAllows(APolicy.Cors, ARequest.Origin))
      Own = CorsPreflightFields(AAnswer.Response->GetHeaders().GetValue("Allow"),
                                ARequest.AccessControlRequestHeaders);
    else
      AAnswer = ErrorAnswer(403, "Forbidden", "this origin may not call the host");
  }

  Host::TEndpointResponseBody* Body = &AAnswer.Response->GetBody();
  if (AAnswer.File && AAnswer.Status == 200 && (Head || ARequest.Method == "GET") &&
      Body->GetKind() == Host::TEndpointResponseBody::TKind::Stream)
    ApplyFileRules(AAnswer, ARequest, APolicy, ANow, Own);
  Body = &AAnswer.Response->GetBody();  // the rules may have replaced the answer

  TWirePlan Plan;
  Plan.Status = AAnswer.Status;
  // Judged on the final status, so a file answer turned into a 304 gets no Content-Type.
  const bool Content = !NeverHasContent(Plan.Status);
  if (Content && !Body->GetContentType().empty())
    Own.emplace(Own.begin(), "Content-Type", Body->GetContentType());
  Own.emplace_back("X-Content-Type-Options", "nosniff");
  for (auto& Field : CorsAnswerFields(APolicy.Cors, ARequest.Origin))
    Own.push_back(std::move(Field));

  TFieldSelection Endpoint = SelectEndpointFields(AAnswer.Response->GetHeaders().GetFields());
  Plan.Dropped = std::move(Endpoint.Dropped);
  Plan.Fields.reserve(Endpoint.Send.size() + Own.size() + 1);
  Plan.Fields.emplace_back("Date", FormatHttpDate(ANow));
  for (auto& Field : Endpoint.Send) {
    const std::string& Name = Field.first;
    if (rtl::SameText(Name, "Date")) continue;
    // An endpoint field that the host also sets is left out without being listed in Dropped. Vary
    // is joined instead: "Accept" from the endpoint and "Origin" from the host give "Accept,
    // Origin".
    auto Same = std::find_if(Own.begin(), Own.end(),
                             [&](const auto& Mine) { return rtl::SameText(Mine.first, Name); });
    if (Same == Own.end())
      Plan.Fields.push_back(std::move(Field));
    else if (rtl::SameText(Name, "Vary"))  // both sides' reasons to vary hold
      Same->second = Field.second + ", " + Same->second;
  }
  for (auto& Field : Own) Plan.Fields.push_back(std::move(Field));

  // Leaving here never assigns ContentLength, unlike an empty body further down, which gets 0.
  if (!Content) return Plan;
  switch (Body->GetKind()) {
    case Host::TEndpointResponseBody::TKind::None:
      break;
    case Host::TEndpointResponseBody::TKind::Bytes:
      Plan.Body = TWirePlan::TBody::Text;
      Plan.Text = Body->GetBytes();
      break;
    case Host::TEndpointResponseBody::TKind::JSON:
      Plan.Body = TWirePlan::TBody::Text;
      // Invalid UTF-8 in a string is replaced, as dump would otherwise throw while the answer is
      // being planned.
      Plan.Text = Body->GetJSON().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      break;
    case Host::TEndpointResponseBody::TKind::Stream:
      // The plan takes only the range; the stream itself stays in AAnswer, which is still needed
      // when the body is sent.
      Plan.Body = TWirePlan::TBody::Stream;
      Plan.StreamOffset = AAnswer.StreamOffset;
      Plan.StreamLength = AAnswer.StreamLength;
      break;
  }
  Plan.ContentLength = Plan.Body == TWirePlan::TBody::Text     ? Plan.Text.size()
                       : Plan.Body == TWirePlan::TBody::Stream ? Plan.StreamLength
                                                               : 0;
  // The body is removed only after its length is taken, so a HEAD announces the same
  // Content-Length as the full answer it stands for.
  if (Head) {
    Plan.Body = TWirePlan::TBody::None;
    Plan.Text.clear();
  }
  return Plan;
}

void WriteHead(const TWirePlan& APlan, unsigned AVersion, bool AKeepAlive, std::string& AOut) {
  namespace http = boost::beast::http;
  // Enough for any 64-bit number, which takes at most 20 characters, so the to_chars result needs
  // no error check.
  char Number[24];
  auto Append = [&](auto AValue) {
    AOut.append(Number, std::to_chars(Number, Number + sizeof Number, AValue).ptr);
  };
  // assign discards what AOut held, so a reused string starts afresh.
  AOut.assign("HTTP/");
  Append(AVersion / 10);
  AOut += '.';
  Append(AVersion % 10);
  AOut += ' ';
  Append(APlan.Status);
  AOut += ' ';
  AOut += http::obsolete_reason(http::int_to_status(static_cast<unsigned>(APlan.Status)));
  AOut += "\r\n";
  for (const auto& [Name, Value] : APlan.Fields) {
    AOut += Name;
    AOut += ": ";
    AOut += Value;
    AOut += "\r\n";
  }
  // A length of 0 is still written; only a plan without a length omits the field.
  if (APlan.ContentLength) {
    AOut += "Content-Length: ";
    Append(*APlan.ContentLength);
    AOut += "\r\n";
  }
  // HTTP/1.1 keeps a connection open unless told otherwise and HTTP/1.0 closes it, so only a
  // departure from the version's default is spelled out.
  if (AVersion >= 11 && !AKeepAlive) AOut += "Connection: close\r\n";
  if (AVersion < 11 && AKeepAlive) AOut += "Connection: keep-alive\r\n";
  // The empty line ends the head; body bytes follow it directly.
  AOut += "\r\n";
}

}  // namespace QuarnelHost
