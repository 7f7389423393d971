// Header checks beside the HTTP parser.
#include "http/RequestChecks.h"

#include <algorithm>

#include "http/HttpRules.h"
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

}  // namespace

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

std::size_t ConnectionCapForDescriptors(std::uint64_t ALimit) {
  constexpr std::uint64_t RESERVE = 64;
  if (ALimit <= RESERVE + 2) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>((ALimit - RESERVE) / 2, SIZE_MAX));
}

}  // namespace QuarnelHost
