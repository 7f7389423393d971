// Small allocation-free helpers over header text, shared by the parameter extraction and the
// decoder. Pure functions; any thread.
#pragma once

#include <string_view>

#include "rtl/SysUtils.h"

namespace mime {

// `S` without the white space and control characters (bytes up to the space) at both ends.
inline std::string_view TrimView(std::string_view S) {
  while (!S.empty() && static_cast<unsigned char>(S.front()) <= ' ') S.remove_prefix(1);
  while (!S.empty() && static_cast<unsigned char>(S.back()) <= ' ') S.remove_suffix(1);
  return S;
}

// The type in front of the parameters of a header value, trimmed, letter case as sent.
inline std::string_view ValueType(std::string_view AValue) {
  return TrimView(AValue.substr(0, AValue.find(';')));
}

// Whether a "filename" or "filename*" parameter stands in the MIME header value `AValue` (even
// with an empty value). Defined with the parameter extraction.
bool HasFileNameParam(std::string_view AValue);

}  // namespace mime
