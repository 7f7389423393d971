// Small allocation-free helpers over header text, shared by the parameter extraction, the
// delimiter finder and the decoder. Pure functions; any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "rtl/SysUtils.h"

namespace mime {

// The offset of the first byte in `AData[AFrom, ASize)` that is `A` or `B`, or `ASize` when there
// is none. Header lines and values are short, so the bytes are compared 16 at a time in place
// instead of through a library call.
inline std::size_t FindEither(const char* AData, std::size_t AFrom, std::size_t ASize, char A,
                              char B) {
#if defined(__SSE2__)
  const __m128i WantA = _mm_set1_epi8(A);
  const __m128i WantB = _mm_set1_epi8(B);
  auto Scan = [&](std::size_t AAt) {
    const __m128i Bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(AData + AAt));
    const __m128i Hits = _mm_or_si128(_mm_cmpeq_epi8(Bytes, WantA), _mm_cmpeq_epi8(Bytes, WantB));
    return static_cast<unsigned>(_mm_movemask_epi8(Hits));
  };
  for (; ASize - AFrom >= 16; AFrom += 16)
    if (const unsigned Bits = Scan(AFrom); Bits != 0)
      return AFrom + static_cast<std::size_t>(std::countr_zero(Bits));
  if (AFrom == ASize) return ASize;
  if (ASize >= 16) {
    // The last 16 bytes, of which those before `AFrom` have been scanned already.
    const unsigned Bits = Scan(ASize - 16) >> (16 - (ASize - AFrom));
    return Bits != 0 ? AFrom + static_cast<std::size_t>(std::countr_zero(Bits)) : ASize;
  }
#endif
  for (; AFrom < ASize; ++AFrom)
    if (AData[AFrom] == A || AData[AFrom] == B) return AFrom;
  return ASize;
}

// The offset of the first CR in `AData[AFrom, ASize)`, or `ASize` when there is none.
inline std::size_t FindCR(const char* AData, std::size_t AFrom, std::size_t ASize) {
  return FindEither(AData, AFrom, ASize, '\r', '\r');
}

// The offset of the first CR LF in `AText` at or after `AFrom`, or `npos`.
inline std::size_t FindCRLF(std::string_view AText, std::size_t AFrom) {
  for (;;) {
    const std::size_t Cr = FindCR(AText.data(), AFrom, AText.size());
    if (Cr + 1 >= AText.size()) return std::string_view::npos;
    if (AText[Cr + 1] == '\n') return Cr;
    AFrom = Cr + 1;
  }
}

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
