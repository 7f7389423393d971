// Small allocation-free helpers over header text, shared by the parameter extraction and the
// decoder. Pure functions; any thread.
#pragma once

#include <string_view>

namespace mime {

inline char LowerASCII(char C) {
  return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C;
}

inline bool EqualNoCase(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  // Names are mostly written as they are looked up: a plain compare settles those.
  if (A == B) return true;
  for (std::size_t I = 0; I < A.size(); ++I)
    if (LowerASCII(A[I]) != LowerASCII(B[I])) return false;
  return true;
}

inline bool StartsWithNoCase(std::string_view S, std::string_view APrefix) {
  return S.size() >= APrefix.size() && EqualNoCase(S.substr(0, APrefix.size()), APrefix);
}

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
