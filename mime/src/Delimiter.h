// Finding the delimiter lines of a multipart body in a window of its bytes, in one pass: only
// the CRs of the window start candidates, found 64 bytes at a time, and each candidate costs at
// most one compare of the delimiter's length, so the search stays linear on any content, lines
// built to look like delimiters included. Pure functions of their arguments; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace mime {

// A delimiter line found in a window: it starts at `Start` (its CRLF, or its "--" at a line
// start) and the bytes after it start at `End`.
struct TDelimiterMatch {
  std::size_t Start = 0;
  std::size_t End = 0;
  bool Close = false;
};

enum class TDelimiterSearch {
  dsFound,     // the match is set
  dsNeedMore,  // a delimiter may begin at the resume offset; more bytes decide
  dsNone,      // no delimiter begins in the searched range
};

class TDelimiterFinder {
 public:
  // The longest boundary that can frame a body.
  static constexpr std::size_t MAX_BOUNDARY = 70;

  // Whether a boundary can frame a body: 1 to `MAX_BOUNDARY` characters, no CR or LF.
  static bool IsValidBoundary(std::string_view ABoundary);

  // Over `APattern`, CR LF "--" and a valid boundary: what the finder searches for. The pattern
  // must outlive the finder.
  explicit TDelimiterFinder(std::string_view APattern) : FPattern(APattern) {}

  // Searches `AData[AFrom, ASize)` for the first delimiter line. `ALineStart`: offset 0 is the
  // start of a line, so "--boundary" may stand there without a CRLF. `AAtEnd`: no bytes follow
  // the window, so whatever is undecided at its end is content. On `dsNeedMore`, `AResume` is
  // the offset from which to search again once more bytes are in; nothing before it can be part
  // of a delimiter.
  TDelimiterSearch Find(const char* AData, std::size_t ASize, std::size_t AFrom, bool ALineStart,
                        bool AAtEnd, TDelimiterMatch& AMatch, std::size_t& AResume) const;

  // Whether the line `ALine` (without its line break) is a delimiter line, closing or not.
  // `AFinal`: the line is the last bytes of the body, with no line break after it, which only a
  // close delimiter may be.
  bool IsDelimiterLine(std::string_view ALine, bool AFinal) const;

 private:
  enum class TTail { ttDelimiter, ttClose, ttContent, ttNeedMore };

  // Classifies what follows a matched "--boundary" at `AAfter`; sets `AEnd` for a delimiter.
  TTail ClassifyTail(const char* AData, std::size_t ASize, std::size_t AAfter, bool AAtEnd,
                     std::size_t& AEnd) const;

  std::string_view FPattern;
};

}  // namespace mime
