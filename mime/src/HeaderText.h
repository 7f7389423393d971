// Small allocation-free helpers over header text, shared by the parameter extraction, the
// delimiter finder and the decoder. Pure functions; any thread.
#pragma once

#include <string_view>

#include "rtl/SysUtils.h"

namespace mime {

// Linear white space: what may pad a delimiter line before its CRLF and what starts a folded
// header line. Space and tab only.
inline bool IsPadding(char C) { return C == ' ' || C == '\t'; }

// The type in front of the parameters of a header value, trimmed, letter case as sent.
inline std::string_view ValueType(std::string_view AValue) {
  return rtl::TrimView(AValue.substr(0, AValue.find(';')));
}

// Whether a "filename" or "filename*" parameter stands in the MIME header value `AValue` (even
// with an empty value). Defined with the parameter extraction.
bool HasFileNameParam(std::string_view AValue);

}  // namespace mime
