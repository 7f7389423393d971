// Delimiter search.
#include "Delimiter.h"

#include <algorithm>
#include <cstring>

namespace mime {

namespace {
constexpr std::size_t MAX_BOUNDARY = 70;

bool IsPadding(char C) { return C == ' ' || C == '\t'; }
}  // namespace

bool TDelimiterFinder::IsValidBoundary(std::string_view ABoundary) {
  return !ABoundary.empty() && ABoundary.size() <= MAX_BOUNDARY &&
         ABoundary.find_first_of("\r\n") == std::string_view::npos;
}

TDelimiterFinder::TDelimiterFinder(std::string_view ABoundary) : FPattern("\r\n--") {
  FPattern += ABoundary;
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

  const std::string_view DashBoundary = std::string_view(FPattern).substr(2);
  if (AFrom == 0 && ALineStart && ASize != 0) {
    const std::size_t Avail = std::min(ASize, DashBoundary.size());
    if (std::memcmp(AData, DashBoundary.data(), Avail) == 0) {
      const TDelimiterSearch Result =
          Avail < DashBoundary.size() ? Partial(0) : Decide(0, DashBoundary.size());
      if (Result != TDelimiterSearch::dsNone) return Result;
    }
  }
  std::size_t Pos = AFrom;
  while (Pos < ASize) {
    const void* Hit = std::memchr(AData + Pos, '\r', ASize - Pos);
    if (Hit == nullptr) break;
    const std::size_t Start = static_cast<std::size_t>(static_cast<const char*>(Hit) - AData);
    Pos = Start + 1;
    const std::size_t Avail = std::min(ASize - Start, FPattern.size());
    if (Avail >= 2 && AData[Start + 1] != '\n') continue;
    if (std::memcmp(AData + Start, FPattern.data(), Avail) != 0) continue;
    const TDelimiterSearch Result =
        Avail < FPattern.size() ? Partial(Start) : Decide(Start, Start + FPattern.size());
    if (Result != TDelimiterSearch::dsNone) return Result;
  }
  return TDelimiterSearch::dsNone;
}

bool TDelimiterFinder::IsDelimiterLine(std::string_view ALine, bool AFinal) const {
  const std::string_view DashBoundary = std::string_view(FPattern).substr(2);
  if (!ALine.starts_with(DashBoundary)) return false;
  const std::string_view Tail = ALine.substr(DashBoundary.size());
  if (Tail.starts_with("--")) return true;
  return !AFinal && std::all_of(Tail.begin(), Tail.end(), IsPadding);
}

}  // namespace mime
