// Answer plans.
#include "http/AnswerPlan.h"

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <charconv>

#include "http/ErrorAnswer.h"
#include "http/HttpRules.h"
#include "rtl/SysUtils.h"

namespace QuarnelHost {

namespace {

bool IsFieldValue(std::string_view AValue) {
  return std::none_of(AValue.begin(), AValue.end(), [](char C) {
    const auto Byte = static_cast<unsigned char>(C);
    return (Byte < 0x20 && Byte != '\t') || Byte == 0x7F;
  });
}

bool IsFramingField(std::string_view AName) {
  return rtl::SameText(AName, "Content-Length") || rtl::SameText(AName, "Transfer-Encoding") ||
         rtl::SameText(AName, "Connection");
}

bool NeverHasContent(int AStatus) { return AStatus < 200 || AStatus == 204 || AStatus == 304; }

// Writes a plan's fields in place: a field added takes over the strings of the field an earlier
// plan held at its position, so a session that plans answer after answer into one plan
// allocates only for more or longer fields than the answers before had.
class TFieldWriter {
 public:
  explicit TFieldWriter(THeaderFields& AFields) : FFields(AFields) {}

  // Adds a field named `AName`; its value is filled in by the caller.
  std::string& Add(std::string_view AName) {
    if (FCount == FFields.size()) FFields.emplace_back();
    auto& Field = FFields[FCount++];
    // Answer after answer puts the same names at the same places.
    if (Field.first != AName) Field.first.assign(AName);
    return Field.second;
  }
  void Add(std::string_view AName, std::string_view AValue) { Add(AName).assign(AValue); }

  std::size_t Count() const { return FCount; }
  THeaderFields::iterator At(std::size_t AIndex) {
    return FFields.begin() + static_cast<std::ptrdiff_t>(AIndex);
  }
  // Forgets the fields from `ACount` on.
  void Truncate(std::size_t ACount) { FCount = ACount; }
  // Ends the list after the fields added.
  void Finish() { FFields.resize(FCount); }

 private:
  THeaderFields& FFields;
  std::size_t FCount = 0;
};

// The file rules of a 200 GET or HEAD answer; the fields they add go to `AHost`.
void ApplyFileRules(TAnswer& AAnswer, const TRequestFacts& ARequest, const TAnswerPolicy& APolicy,
                    std::int64_t ANow, TFieldWriter& AHost) {
  const TValidators Validators = FileValidators(*AAnswer.File, ANow);
  const TPrecondition Precondition =
      EvaluatePreconditions({ARequest.IfMatch, ARequest.IfNoneMatch, ARequest.IfModifiedSince,
                             ARequest.IfUnmodifiedSince},
                            Validators);
  if (Precondition == TPrecondition::Failed) {
    AAnswer = PreconditionFailedAnswer();
    return;
  }
  const std::size_t Start = AHost.Count();
  if (!APolicy.CacheControl.empty()) AHost.Add("Cache-Control", APolicy.CacheControl);
  AHost.Add("ETag", Validators.ETag);
  AssignHttpDate(AHost.Add("Last-Modified"), Validators.LastModified);
  if (Precondition == TPrecondition::NotModified) {
    AAnswer.Status = 304;
    return;
  }
  AHost.Add("Accept-Ranges", "bytes");
  // Ranges are defined for GET alone; a HEAD announces the whole representation.
  if (ARequest.Method != "GET" || ARequest.Range.empty() ||
      (!ARequest.IfRange.empty() && !IfRangeHolds(ARequest.IfRange, Validators, ANow)))
    return;
  const std::int64_t Size = AAnswer.StreamLength;
  const TRangeChoice Range = SelectRange(ARequest.Range, Size);
  if (Range.Kind == TRangeChoice::TKind::Part) {
    AAnswer.Status = 206;
    AAnswer.StreamOffset += Range.First;
    AAnswer.StreamLength = Range.Length;
    AHost.Add("Content-Range", "bytes " + std::to_string(Range.First) + "-" +
                                   std::to_string(Range.First + Range.Length - 1) + "/" +
                                   std::to_string(Size));
  } else if (Range.Kind == TRangeChoice::TKind::Unsatisfiable) {
    AAnswer = ErrorAnswer(416, "Range Not Satisfiable",
                          "the requested range lies outside the " + std::to_string(Size) +
                              " bytes of the representation");
    AHost.Truncate(Start);
    AHost.Add("Content-Range", "bytes */" + std::to_string(Size));
  }
}

// Assigns the Date of `ANow` to `AOut`. The text of the last second is kept per thread, as every
// answer of one second carries the same.
void AssignDate(std::string& AOut, std::int64_t ANow) {
  thread_local std::int64_t Second = -1;
  thread_local std::string Text;
  if (ANow != Second) {
    AssignHttpDate(Text, ANow);
    Second = ANow;
  }
  AOut.assign(Text);
}

}  // namespace

bool MaySendEndpointField(std::string_view AName, std::string_view AValue) {
  return IsFieldName(AName) && IsFieldValue(AValue) && !IsFramingField(AName);
}

void PlanAnswer(TAnswer& AAnswer, const TRequestFacts& ARequest, const TAnswerPolicy& APolicy,
                std::int64_t ANow, TWirePlan& APlan) {
  const bool Head = ARequest.Method == "HEAD";
  TFieldWriter Fields(APlan.Fields);
  AssignDate(Fields.Add("Date"), ANow);
  // The host's fields, then the endpoint's: an endpoint's field gives way to a host's field of
  // the same name.
  const std::size_t OwnStart = Fields.Count();

  const bool Preflight = ARequest.Method == "OPTIONS" && APolicy.Cors.Enabled() &&
                         !ARequest.Origin.empty() && !ARequest.AccessControlRequestMethod.empty();
  if (Preflight && AAnswer.Status == 204) {
    if (CorsAllows(APolicy.Cors, ARequest.Origin))
      for (const auto& [Name, Value] :
           CorsPreflightFields(AAnswer.Response->GetHeaders().GetValue("Allow"),
                               ARequest.AccessControlRequestHeaders))
        Fields.Add(Name, Value);
    else
      AAnswer = ErrorAnswer(403, "Forbidden", "this origin may not call the host");
  }

  Host::TEndpointResponseBody* Body = &AAnswer.Response->GetBody();
  if (AAnswer.File && AAnswer.Status == 200 && (Head || ARequest.Method == "GET") &&
      Body->GetKind() == Host::TEndpointResponseBody::TKind::Stream)
    ApplyFileRules(AAnswer, ARequest, APolicy, ANow, Fields);
  Body = &AAnswer.Response->GetBody();  // the rules may have replaced the answer

  APlan.Status = AAnswer.Status;
  const bool Content = !NeverHasContent(APlan.Status);
  if (Content && !Body->GetContentType().empty())
    Fields.Add("Content-Type", Body->GetContentType());
  Fields.Add("X-Content-Type-Options", "nosniff");
  for (const auto& [Name, Value] : CorsAnswerFields(APolicy.Cors, ARequest.Origin))
    Fields.Add(Name, Value);
  const std::size_t OwnEnd = Fields.Count();

  APlan.Dropped.clear();
  for (const auto& Field : AAnswer.Response->GetHeaders().GetFields()) {
    const std::string& Name = Field.first;
    const std::string& Value = Field.second;
    if (!MaySendEndpointField(Name, Value)) {
      APlan.Dropped.push_back(Name);
      continue;
    }
    if (rtl::SameText(Name, "Date")) continue;
    auto Same = std::find_if(Fields.At(OwnStart), Fields.At(OwnEnd),
                             [&](const auto& Mine) { return rtl::SameText(Mine.first, Name); });
    if (Same == Fields.At(OwnEnd))
      Fields.Add(Name, Value);
    else if (rtl::SameText(Name, "Vary"))  // both sides' reasons to vary hold
      Same->second.insert(0, ", ").insert(0, Value);
  }
  Fields.Finish();

  APlan.Body = TWirePlan::TBody::None;
  APlan.Text.clear();
  APlan.StreamOffset = 0;
  APlan.StreamLength = 0;
  APlan.ContentLength.reset();
  if (!Content) return;
  switch (Body->GetKind()) {
    case Host::TEndpointResponseBody::TKind::None:
      break;
    case Host::TEndpointResponseBody::TKind::Bytes:
      APlan.Body = TWirePlan::TBody::Text;
      APlan.Text = Body->GetBytes();
      break;
    case Host::TEndpointResponseBody::TKind::JSON:
      APlan.Body = TWirePlan::TBody::Text;
      APlan.Text = Body->GetJSON().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      break;
    case Host::TEndpointResponseBody::TKind::Stream:
      APlan.Body = TWirePlan::TBody::Stream;
      APlan.StreamOffset = AAnswer.StreamOffset;
      APlan.StreamLength = AAnswer.StreamLength;
      break;
  }
  APlan.ContentLength = APlan.Body == TWirePlan::TBody::Text     ? APlan.Text.size()
                        : APlan.Body == TWirePlan::TBody::Stream ? APlan.StreamLength
                                                                 : 0;
  if (Head) {
    APlan.Body = TWirePlan::TBody::None;
    APlan.Text.clear();
  }
}

void WriteHead(const TWirePlan& APlan, unsigned AVersion, bool AKeepAlive, std::string& AOut) {
  namespace http = boost::beast::http;
  char Number[24];
  auto Append = [&](auto AValue) {
    AOut.append(Number, std::to_chars(Number, Number + sizeof Number, AValue).ptr);
  };
  AOut.assign("HTTP/");
  Append(AVersion / 10);
  AOut += '.';
  Append(AVersion % 10);
  AOut += ' ';
  Append(APlan.Status);
  AOut += ' ';
  AOut += http::obsolete_reason(http::int_to_status(static_cast<unsigned>(APlan.Status)));
  AOut += "\r\n";
  // The fields are copied into room made at once: a copy each of name and value, no more.
  std::size_t Start = AOut.size(), Size = 0;
  for (const auto& [Name, Value] : APlan.Fields) Size += Name.size() + Value.size() + 4;
  AOut.resize(Start + Size);
  char* Out = AOut.data() + Start;
  for (const auto& [Name, Value] : APlan.Fields) {
    Out = std::copy(Name.begin(), Name.end(), Out);
    *Out++ = ':';
    *Out++ = ' ';
    Out = std::copy(Value.begin(), Value.end(), Out);
    *Out++ = '\r';
    *Out++ = '\n';
  }
  if (APlan.ContentLength) {
    AOut += "Content-Length: ";
    Append(*APlan.ContentLength);
    AOut += "\r\n";
  }
  if (AVersion >= 11 && !AKeepAlive) AOut += "Connection: close\r\n";
  if (AVersion < 11 && AKeepAlive) AOut += "Connection: keep-alive\r\n";
  AOut += "\r\n";
}

}  // namespace QuarnelHost
