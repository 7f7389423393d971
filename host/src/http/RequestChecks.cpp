// Request reading beside the HTTP parser.
#include "http/RequestChecks.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <iterator>
#include <string>

#include "http/HttpRules.h"
#include "http/SignedUrl.h"
#include "rtl/SysUtils.h"

namespace QuarnelHost {

namespace {

// ASCII classes, as URIs define them (no locale).
bool IsDigit(char C) { return C >= '0' && C <= '9'; }
bool IsAlpha(char C) { return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z'); }
bool IsHexDigit(char C) { return IsDigit(C) || (C >= 'a' && C <= 'f') || (C >= 'A' && C <= 'F'); }
bool IsAlnum(char C) { return IsAlpha(C) || IsDigit(C); }
bool IsUnreserved(char C) { return IsAlnum(C) || C == '-' || C == '.' || C == '_' || C == '~'; }
bool IsSubDelim(char C) {
  switch (C) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

bool IsPort(std::string_view AText) { return std::all_of(AText.begin(), AText.end(), IsDigit); }

bool IsRegName(std::string_view AText) {
  for (std::size_t I = 0; I < AText.size(); ++I) {
    const char C = AText[I];
    if (C == '%') {
      if (I + 2 >= AText.size()) return false;
      if (!IsHexDigit(AText[I + 1]) || !IsHexDigit(AText[I + 2])) return false;
      I += 2;
    } else if (!IsUnreserved(C) && !IsSubDelim(C)) {
      return false;
    }
  }
  return true;
}

// The inside of "[...]": an IPv6 address (hex digits, ':' and a dotted tail) or "v" HEX "." ...
bool IsIpLiteral(std::string_view AText) {
  if (AText.empty()) return false;
  if (AText[0] == 'v' || AText[0] == 'V') {
    std::size_t Dot = AText.find('.');
    if (Dot == std::string_view::npos || Dot == 1 || Dot + 1 == AText.size()) return false;
    if (!std::all_of(AText.begin() + 1, AText.begin() + static_cast<std::ptrdiff_t>(Dot),
                     IsHexDigit))
      return false;
    return std::all_of(AText.begin() + static_cast<std::ptrdiff_t>(Dot) + 1, AText.end(),
                       [](char C) { return IsUnreserved(C) || IsSubDelim(C) || C == ':'; });
  }
  return AText.find(':') != std::string_view::npos &&
         std::all_of(AText.begin(), AText.end(),
                     [](char C) { return IsHexDigit(C) || C == ':' || C == '.'; });
}

namespace http = boost::beast::http;

// One field of the request: all the lines of one name, side by side as the parser keeps them.
struct TFieldRun {
  std::string_view First;   // the first line's value
  std::string_view Joined;  // every line's value, joined with ", "
  std::size_t Lines = 0;
};

// The fields the record keeps, each with what it takes of them; every other field only goes to
// the endpoint's list.
struct TKnownField {
  http::field Name;
  void (*Take)(TRequestHead& AHead, const TFieldRun& AField);
};

constexpr TKnownField KNOWN_FIELDS[] = {
    {http::field::host,
     [](TRequestHead& AHead, const TFieldRun& AField) {
       AHead.Hosts += AField.Lines;
       AHead.Host = AField.First;
     }},
    {http::field::referer,
     [](TRequestHead& AHead, const TFieldRun& AField) { AHead.Referer = AField.First; }},
    {http::field::user_agent,
     [](TRequestHead& AHead, const TFieldRun& AField) { AHead.Agent = AField.First; }},
    {http::field::transfer_encoding,
     [](TRequestHead& AHead, const TFieldRun& AField) { AHead.TransferEncoding = AField.Joined; }},
    {http::field::content_length,
     [](TRequestHead& AHead, const TFieldRun&) { AHead.HasLength = true; }},
    {http::field::expect,
     [](TRequestHead& AHead, const TFieldRun& AField) { AHead.Expect = AField.Joined; }},
    {http::field::authorization,
     [](TRequestHead& AHead, const TFieldRun& AField) { AHead.Authorization = AField.Joined; }},
    {http::field::origin,
     [](TRequestHead& AHead, const TFieldRun& AField) { AHead.Origin = AField.Joined; }},
    {http::field::access_control_request_method,
     [](TRequestHead& AHead, const TFieldRun& AField) {
       AHead.AccessControlRequestMethod = AField.Joined;
     }},
    {http::field::access_control_request_headers,
     [](TRequestHead& AHead, const TFieldRun& AField) {
       AHead.AccessControlRequestHeaders = AField.Joined;
     }},
    {http::field::if_match,
     [](TRequestHead& AHead, const TFieldRun& AField) { AHead.IfMatch = AField.Joined; }},
    {http::field::if_none_match,
     [](TRequestHead& AHead, const TFieldRun& AField) { AHead.IfNoneMatch = AField.Joined; }},
    {http::field::if_modified_since,
     [](TRequestHead& AHead, const TFieldRun& AField) { AHead.IfModifiedSince = AField.Joined; }},
    {http::field::if_unmodified_since,
     [](TRequestHead& AHead, const TFieldRun& AField) { AHead.IfUnmodifiedSince = AField.Joined; }},
    {http::field::range,
     [](TRequestHead& AHead, const TFieldRun& AField) { AHead.Range = AField.Joined; }},
    {http::field::if_range,
     [](TRequestHead& AHead, const TFieldRun& AField) { AHead.IfRange = AField.Joined; }},
};

// Whether two parsed fields have one name: known names by their code, others by their text.
bool SameFieldName(const http::fields::value_type& A, const http::fields::value_type& B) {
  return A.name() == B.name() && (A.name() != http::field::unknown ||
                                  boost::beast::iequals(A.name_string(), B.name_string()));
}

// Why the Host fields are refused, or nullopt: an HTTP/1.1 request names exactly one valid host;
// HTTP/1.0 may name none.
std::optional<std::string> HostFieldProblem(const TRequestHead& AHead) {
  if (AHead.Hosts == 0)
    return AHead.Version >= 11
               ? std::optional<std::string>("an HTTP/1.1 request must have a Host field")
               : std::nullopt;
  if (AHead.Hosts > 1) return "the request has more than one Host field";
  if (!IsValidHostValue(AHead.Host))
    return "the Host field is not a host name with an optional port";
  return std::nullopt;
}

}  // namespace

void ReadRequest(const http::request_header<>& AHeader, const http::basic_parser<true>& AFraming,
                 std::string_view ARaw, std::size_t AMaxFields, TIncoming& AInto) {
  TRequestHead& Head = AInto.Head;
  Head.Method.assign(AHeader.method_string());
  Head.Target.assign(AHeader.target());
  // Most targets hold no signature, and cost no copy for the log.
  if (Head.Target.find("sig") != std::string::npos) Head.TargetForLog = LogTarget(Head.Target);
  Head.Version = AHeader.version();
  // The parser tells the framing once the header is done, and only then.
  if (AFraming.is_header_done()) {
    Head.KeepAlive = AFraming.keep_alive();
    Head.Chunked = AFraming.chunked();
    Head.Length = Head.Chunked ? 0 : AFraming.content_length().value_or(0);
  }
  Head.Folded = HasFoldedLine(ARaw);
  Host::TEndpointRequest& Request = AInto.Request;
  Host::TEndpointHeaders& Headers = Request.GetHeaders();
  std::string Joined;  // of a field given on several lines, which is rare
  for (auto It = AHeader.begin(); It != AHeader.end();) {
    TFieldRun Field{It->value(), It->value(), 1};
    auto Next = std::next(It);
    for (; Next != AHeader.end() && SameFieldName(*Next, *It); ++Next) {
      if (Field.Lines++ == 1) Joined.assign(It->value());
      Joined.append(", ").append(Next->value());
      Field.Joined = Joined;
    }
    for (const TKnownField& Known : KNOWN_FIELDS)
      if (Known.Name == It->name()) Known.Take(Head, Field);
    Head.Fields += Field.Lines;
    if (Head.Fields <= AMaxFields) Headers.AddNew(It->name_string(), Field.Joined);
    It = Next;
  }
  Request.SetMethodString(Head.Method);
  Request.SetServerHost(Head.Host);
}

std::optional<TRefusal> HeaderRefusal(const TRequestHead& AHead, const TRequestLimits& ALimits) {
  using enum TRefusalKind;
  if (AHead.Folded) return TRefusal{Malformed, "a header field is folded over several lines"};
  if (AHead.Fields > ALimits.MaxHeaderFields)
    return TRefusal{HeaderTooLarge, "the request header has more than " +
                                        std::to_string(ALimits.MaxHeaderFields) + " fields"};
  if (auto Problem = HostFieldProblem(AHead)) return TRefusal{Malformed, std::move(*Problem)};
  switch (ClassifyTransferEncoding(AHead.TransferEncoding.has_value(),
                                   AHead.TransferEncoding.value_or(""))) {
    case TTransferCoding::None:
      break;
    case TTransferCoding::Chunked:
      if (AHead.Version < 11)
        return TRefusal{Malformed, "Transfer-Encoding is not part of HTTP/1.0"};
      if (AHead.HasLength)
        return TRefusal{Malformed, "the request has both Content-Length and Transfer-Encoding"};
      break;
    case TTransferCoding::Unsupported:
      return TRefusal{NotImplemented, "only the chunked transfer coding is supported on requests"};
    case TTransferCoding::Invalid:
      return TRefusal{Malformed,
                      "a Transfer-Encoding must be chunked, once and last: the body's length "
                      "cannot be told otherwise"};
  }
  if (AHead.Version >= 11 && AHead.Expect && !IsContinueExpectation(*AHead.Expect))
    return TRefusal{ExpectationFailed, "the only expectation met is 100-continue"};
  if (AHead.Length > ALimits.MaxBody) return OverMaxBody(ALimits);
  return std::nullopt;
}

std::optional<TRefusal> ParseRefusal(const boost::beast::error_code& AError, TReading AReading,
                                     std::string_view APending, std::size_t ABufferSize,
                                     const TRequestLimits& ALimits) {
  using enum TRefusalKind;
  const bool Header = AReading == TReading::Header;
  if (AError == http::error::body_limit) return OverMaxBody(ALimits);
  if (Header && AError == http::error::header_limit)
    return TRefusal{HeaderTooLarge, "the request header is larger than " +
                                        std::to_string(ALimits.MaxHeader) + " bytes"};
  // A chunk line or trailer that does not end within the read buffer.
  if (!Header && (AError == http::error::buffer_overflow || AError == http::error::header_limit)) {
    if (StartsWithLastChunkLine(APending))
      return TRefusal{HeaderTooLarge, "the chunked body's trailer is larger than " +
                                          std::to_string(ALimits.MaxHeader) + " bytes"};
    return TRefusal{Malformed, "a chunk line of the body is longer than " +
                                   std::to_string(ABufferSize) + " bytes"};
  }
  const bool ParserError =
      AError.category() == http::make_error_code(http::error::bad_method).category();
  if (!ParserError || AError == http::error::end_of_stream ||
      AError == http::error::partial_message)
    return std::nullopt;
  return TRefusal{Malformed, std::string(Header ? "the request is malformed: "
                                                : "the chunked body is malformed: ") +
                                 AError.message()};
}

TRefusal OverMaxBody(const TRequestLimits& ALimits) {
  return {TRefusalKind::BodyTooLarge,
          "the request body is larger than " + std::to_string(ALimits.MaxBody) + " bytes"};
}

TRefusal OverBudget(std::uint64_t ABodySize, std::uint64_t AMostPerClient) {
  if (ABodySize > AMostPerClient)
    return {TRefusalKind::BodyTooLarge, "the request body is larger than the " +
                                            std::to_string(AMostPerClient) +
                                            " bytes of bodies the host holds for one client"};
  return {TRefusalKind::BodyBudget,
          "the host holds as many request bodies as it may; try again later"};
}

TRefusal TooSlow(std::uint64_t AMinRate, std::uint64_t AWindowSeconds) {
  return {TRefusalKind::BodyTooSlow, "the request body arrived slower than " +
                                         std::to_string(AMinRate) + " bytes a second over " +
                                         std::to_string(AWindowSeconds) + " s"};
}

bool IsValidHostValue(std::string_view AValue) {
  if (AValue.empty()) return true;
  std::string_view Port;
  if (AValue.front() == '[') {
    const std::size_t Close = AValue.find(']');
    if (Close == std::string_view::npos || !IsIpLiteral(AValue.substr(1, Close - 1))) return false;
    std::string_view Rest = AValue.substr(Close + 1);
    if (!Rest.empty() && Rest.front() != ':') return false;
    return Rest.empty() || IsPort(Rest.substr(1));
  }
  const std::size_t Colon = AValue.find(':');
  if (Colon != std::string_view::npos) Port = AValue.substr(Colon + 1);
  return IsRegName(AValue.substr(0, Colon)) && IsPort(Port);
}

TTransferCoding ClassifyTransferEncoding(bool APresent, std::string_view AValue) {
  if (!APresent) return TTransferCoding::None;
  // The codings in order, empty list elements skipped as the list syntax allows.
  std::size_t Codings = 0, Chunked = 0;
  bool LastIsChunked = false;
  ForEachListMember(AValue, [&](std::string_view ACoding) {
    ++Codings;
    LastIsChunked = rtl::SameText(ACoding, "chunked");
    if (LastIsChunked) ++Chunked;
    return true;
  });
  if (Codings == 1 && Chunked == 1) return TTransferCoding::Chunked;
  if (LastIsChunked && Chunked == 1) return TTransferCoding::Unsupported;
  return TTransferCoding::Invalid;
}

bool IsContinueExpectation(std::string_view AValue) {
  bool Seen = false;
  return ForEachListMember(AValue,
                           [&](std::string_view AMember) {
                             Seen = true;
                             return rtl::SameText(AMember, "100-continue");
                           }) &&
         Seen;
}

bool HasFoldedLine(std::string_view AHeader) {
  for (std::size_t At = AHeader.find('\n'); At != std::string_view::npos;
       At = AHeader.find('\n', At + 1))
    if (At + 1 < AHeader.size() && (AHeader[At + 1] == ' ' || AHeader[At + 1] == '\t')) return true;
  return false;
}

bool StartsWithLastChunkLine(std::string_view APending) {
  if (APending.substr(0, 2) == "\r\n") APending.remove_prefix(2);  // the end of the chunk before
  const std::size_t Zeros = APending.find_first_not_of('0');
  if (Zeros == 0 || Zeros == std::string_view::npos) return false;
  if (IsHexDigit(APending[Zeros])) return false;
  return APending.find("\r\n", Zeros) != std::string_view::npos;
}

}  // namespace QuarnelHost
