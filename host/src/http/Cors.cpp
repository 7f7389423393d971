// Cross-origin answers.
#include "http/Cors.h"

#include <algorithm>

#include "http/HttpRules.h"
#include "rtl/SysUtils.h"

namespace QuarnelHost {

namespace {

// A comma-separated list of field names, white space around the commas allowed.
bool IsFieldNameList(std::string_view AText) {
  bool Any = false;
  // The walk runs before Any is read, because && evaluates left to right. A text that yields no
  // member leaves Any false, so an empty request field does not count as a list.
  return ForEachListMember(AText,
                           [&](std::string_view AName) {
                             Any = true;
                             return IsFieldName(AName);
                           }) &&
         Any;
}

}  // namespace

bool IsCorsOriginText(std::string_view AOrigin) {
  if (AOrigin == "*" || AOrigin == "null") return true;
  std::size_t Colon = AOrigin.find("://");
  if (Colon == std::string_view::npos || Colon == 0) return false;
  std::string_view Scheme = AOrigin.substr(0, Colon), Authority = AOrigin.substr(Colon + 3);
  auto SchemeChar = [](char C) {
    return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '+' ||
           C == '-' || C == '.';
  };
  auto AuthorityChar = [](char C) {
    // The cast keeps bytes from 0x80 up from comparing as negative, and so as control characters,
    // where char is signed.
    return static_cast<unsigned char>(C) > ' ' && C != 0x7F &&
           std::string_view("/?#@\\\"<>").find(C) == std::string_view::npos;
  };
  return std::all_of(Scheme.begin(), Scheme.end(), SchemeChar) && !Authority.empty() &&
         std::all_of(Authority.begin(), Authority.end(), AuthorityChar);
}

bool CorsAllows(const TCorsPolicy& APolicy, std::string_view AOrigin) {
  // A request without an Origin field is not cross-origin, so it is refused here even under "*".
  if (AOrigin.empty()) return false;
  return APolicy.AnyOrigin ||
         std::any_of(APolicy.Origins.begin(), APolicy.Origins.end(),
                     [&](const std::string& Listed) { return rtl::SameText(Listed, AOrigin); });
}

THeaderFields CorsAnswerFields(const TCorsPolicy& APolicy, std::string_view AOrigin) {
  THeaderFields Fields;
  if (APolicy.AnyOrigin) {
    Fields.emplace_back("Access-Control-Allow-Origin", "*");
  } else if (!APolicy.Origins.empty()) {
    // The answer repeats the request's own spelling, not the listed one, because browsers compare
    // it exactly.
    if (CorsAllows(APolicy, AOrigin))
      Fields.emplace_back("Access-Control-Allow-Origin", std::string(AOrigin));
    // Added for unlisted origins too; otherwise a cache could hand an answer made without the
    // allow field to a listed origin.
    Fields.emplace_back("Vary", "Origin");
  }
  if (CorsAllows(APolicy, AOrigin))
    Fields.emplace_back("Access-Control-Expose-Headers",
                        "Accept-Ranges, Content-Range, Date, ETag, Location");
  return Fields;
}

THeaderFields CorsPreflightFields(std::string_view AAllow, std::string_view ARequestHeaders) {
  THeaderFields Fields;
  Fields.emplace_back("Access-Control-Allow-Methods", std::string(AAllow));
  if (IsFieldNameList(ARequestHeaders))
    Fields.emplace_back("Access-Control-Allow-Headers", std::string(ARequestHeaders));
  Fields.emplace_back("Access-Control-Max-Age", std::to_string(CORS_MAX_AGE));
  return Fields;
}

}  // namespace QuarnelHost
