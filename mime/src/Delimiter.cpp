// Delimiter search.
#include "Delimiter.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "HeaderText.h"

namespace mime {

namespace {

// The CRs among the `ACount` (at most 64) bytes at `AData`, as bits: bit I for `AData[I]`. Whole
// blocks of 64 are compared 16 bytes at a time where the machine can, so that one step covers
// 64 bytes of content however dense its candidates are.
std::uint64_t CRMask(const char* AData, std::size_t ACount) {
#if defined(__SSE2__)
  if (ACount == 64) {
    const __m128i CR = _mm_set1_epi8('\r');
    auto Bits = [&](int AAt) {
      const __m128i Bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(AData + AAt));
      return std::uint64_t{
          static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(Bytes, CR)))};
    };
    return Bits(0) | Bits(16) << 16 | Bits(32) << 32 | Bits(48) << 48;
  }
#endif
  std::uint64_t Mask = 0;
  for (std::size_t I = 0; I < ACount; ++I) Mask |= std::uint64_t{AData[I] == '\r'} << I;
  return Mask;
}
}  // namespace

bool TDelimiterFinder::IsValidBoundary(std::string_view ABoundary) {
  return !ABoundary.empty() && ABoundary.size() <= MAX_BOUNDARY &&
         std::memchr(ABoundary.data(), '\r', ABoundary.size()) == nullptr &&
         std::memchr(ABoundary.data(), '\n', ABoundary.size()) == nullptr;
}

TDelimiterFinder::TTail TDelimiterFinder::ClassifyTail(const char* AData, std::size_t ASize,
                                                       std::size_t AAfter, bool AAtEnd,
                                                       std::size_t& AEnd) const {
  const TTail Undecided = AAtEnd ? TTail::ttContent : TTail::ttNeedMore;
  if (AAfter < ASize && AData[AAfter] == '-') {
    if (AAfter + 1 == ASize) return Undecided;
    if (AData[AAfter + 1] != '-') return TTail::ttContent;
    AEnd = AAfter + 2;
    return TTail::ttClose;
  }
  std::size_t Pos = AAfter;
  while (Pos < ASize && IsPadding(AData[Pos])) ++Pos;
  if (Pos == ASize) return Undecided;
  if (AData[Pos] != '\r') return TTail::ttContent;
  if (Pos + 1 == ASize) return Undecided;
  if (AData[Pos + 1] != '\n') return TTail::ttContent;
  AEnd = Pos + 2;
  return TTail::ttDelimiter;
}

TDelimiterSearch TDelimiterFinder::Find(const char* AData, std::size_t ASize, std::size_t AFrom,
                                        bool ALineStart, bool AAtEnd, TDelimiterMatch& AMatch,
                                        std::size_t& AResume) const {
  // A candidate at `AStart` whose "--boundary" ends at `AAfter`: decide it, or ask for more.
  auto Decide = [&](std::size_t AStart, std::size_t AAfter) {
    const TTail Tail = ClassifyTail(AData, ASize, AAfter, AAtEnd, AMatch.End);
    if (Tail == TTail::ttNeedMore) {
      AResume = AStart;
      return TDelimiterSearch::dsNeedMore;
    }
    if (Tail == TTail::ttContent) return TDelimiterSearch::dsNone;
    AMatch.Start = AStart;
    AMatch.Close = Tail == TTail::ttClose;
    return TDelimiterSearch::dsFound;
  };
  // A candidate that runs past the end of the window.
  auto Partial = [&](std::size_t AStart) {
    AResume = AStart;
    return AAtEnd ? TDelimiterSearch::dsNone : TDelimiterSearch::dsNeedMore;
  };

  const std::string_view DashBoundary = FPattern.substr(2);
  if (AFrom == 0 && ALineStart && ASize != 0 && AData[0] == '-') {
    const std::size_t Avail = std::min(ASize, DashBoundary.size());
    if (std::memcmp(AData, DashBoundary.data(), Avail) == 0) {
      const TDelimiterSearch Result =
          Avail < DashBoundary.size() ? Partial(0) : Decide(0, DashBoundary.size());
      if (Result != TDelimiterSearch::dsNone) return Result;
    }
  }
  // How far ahead of the search the bytes are asked into the cache: parts are small and many in
  // a form of fields, and each would otherwise wait for its bytes from memory.
  constexpr std::size_t PREFETCH = 512;
  for (std::size_t Block = AFrom; Block < ASize; Block += 64) {
    if (ASize - Block > PREFETCH) __builtin_prefetch(AData + Block + PREFETCH);
    for (std::uint64_t Mask = CRMask(AData + Block, std::min<std::size_t>(64, ASize - Block));
         Mask != 0; Mask &= Mask - 1) {
      const std::size_t Start = Block + static_cast<std::size_t>(std::countr_zero(Mask));
      const std::size_t Avail = std::min(ASize - Start, FPattern.size());
      if (Avail >= 2 && AData[Start + 1] != '\n') continue;
      // The last byte first: it tells most look-alike lines apart without a full compare.
      if (Avail == FPattern.size() && AData[Start + Avail - 1] != FPattern.back()) continue;
      if (std::memcmp(AData + Start, FPattern.data(), Avail) != 0) continue;
      const TDelimiterSearch Result =
          Avail < FPattern.size() ? Partial(Start) : Decide(Start, Start + FPattern.size());
      if (Result != TDelimiterSearch::dsNone) return Result;
    }
  }
  return TDelimiterSearch::dsNone;
}

bool TDelimiterFinder::IsDelimiterLine(std::string_view ALine, bool AFinal) const {
  const std::string_view DashBoundary = FPattern.substr(2);
  // Most lines tested are header lines: their first byte settles them.
  if (ALine.empty() || ALine.front() != '-' || !ALine.starts_with(DashBoundary)) return false;
  const std::string_view Tail = ALine.substr(DashBoundary.size());
  if (Tail.starts_with("--")) return true;
  return !AFinal && std::all_of(Tail.begin(), Tail.end(), IsPadding);
}

}  // namespace mime
