// The HTTP rules under the host's request checks and answer plans: what a field name may be and
// how a list field is walked, and, for an answer whose body is a file, dates, entity tags, the
// order in which preconditions are evaluated, and byte ranges. Plain functions of their
// arguments (the current time is passed in); any thread.
//
//   TValidators V = FileValidators(Facts, Now);       // V.ETag "\"2a-65f1c2a3.1d4c7e0\""
//   EvaluatePreconditions({.IfNoneMatch = V.ETag}, V)  // TPrecondition::NotModified
//   SelectRange("bytes=-10", 42)                       // {TKind::Part, 32, 10}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/Answer.h"

namespace QuarnelHost {

// Whether `AName` is a field name: one or more token characters (letters, digits and
// "!#$%&'*+-.^_`|~"), so no CR, LF, NUL, space or colon.
bool IsFieldName(std::string_view AName);

// Walks the comma-separated list field value `AList`: calls `AMember` with each element, the
// spaces and tabs around it removed and empty elements skipped, until a call returns false.
// Whether every call returned true.
template <class TMember>
bool ForEachListMember(std::string_view AList, TMember&& AMember) {
  for (;;) {
    const std::size_t Comma = AList.find(',');
    std::string_view Member = AList.substr(0, Comma);
    while (!Member.empty() && (Member.front() == ' ' || Member.front() == '\t'))
      Member.remove_prefix(1);
    while (!Member.empty() && (Member.back() == ' ' || Member.back() == '\t'))
      Member.remove_suffix(1);
    if (!Member.empty() && !AMember(Member)) return false;
    if (Comma == std::string_view::npos) return true;
    AList.remove_prefix(Comma + 1);
  }
}

// `ASeconds` since the epoch as an IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(std::int64_t ASeconds);
// The same text into `AOut`, replacing what it held and keeping its memory.
void AssignHttpDate(std::string& AOut, std::int64_t ASeconds);

// The seconds since the epoch of an HTTP-date in any of its three forms (IMF-fixdate, the
// obsolete RFC 850 form "Sunday, 06-Nov-94 08:49:37 GMT" and the asctime form
// "Sun Nov  6 08:49:37 1994"); nullopt for anything else, a second date in a list included.
std::optional<std::int64_t> ParseHttpDate(std::string_view AText);

// The validators of a file answer. The entity tag is strong and made of the file's size and
// modification time to the nanosecond, so it changes with every replacement of the file (even
// one within the same second at the same size) and is the same from every host that reads the
// same file: "\"<size hex>-<seconds hex>.<nanoseconds hex>\"". `LastModified` is the
// modification time in whole seconds, but never later than `ANow`.
struct TValidators {
  std::string ETag;
  std::int64_t LastModified = 0;
};
TValidators FileValidators(const TFileFacts& AFile, std::int64_t ANow);

// Whether the field value `AList` ("*" or a comma-separated list of entity tags) matches
// `AETag`: with `AWeak` by weak comparison (a "W/" prefix aside), else by strong comparison
// (both tags strong and equal). "*" matches any current tag; a list that does not parse
// matches nothing.
bool EntityTagListMatches(std::string_view AList, std::string_view AETag, bool AWeak);

// The conditional request fields of a request; empty text for an absent field.
struct TConditions {
  std::string_view IfMatch{};
  std::string_view IfNoneMatch{};
  std::string_view IfModifiedSince{};
  std::string_view IfUnmodifiedSince{};
};

enum class TPrecondition { Proceed, NotModified, Failed };

// Evaluates the preconditions of a GET or HEAD on a file that exists, in the order HTTP fixes:
// If-Match (strong), else If-Unmodified-Since, each failing with `Failed` (412); then
// If-None-Match (weak), else If-Modified-Since, each giving `NotModified` (304). A date that
// does not parse is ignored.
TPrecondition EvaluatePreconditions(const TConditions& AConditions, const TValidators& AFile);

// Whether the preconditions of a request that changes its target (a POST, say) hold, evaluated
// before the change in the order HTTP fixes: If-Match (strong comparison; false where the
// target has no current representation, "*" included), else If-Unmodified-Since; then
// If-None-Match ("*", or a tag of the current representation by weak comparison, makes it
// false). If-Modified-Since does not apply. `ACurrent` holds the validators of the target's
// current representation, nullopt when it has none; one without validators has an empty tag
// and the earliest `LastModified`, so no tag matches it and If-Unmodified-Since always holds.
bool ChangePreconditionsHold(const TConditions& AConditions,
                             const std::optional<TValidators>& ACurrent);

// Whether If-Range lets a range through: an entity tag must equal the current one by strong
// comparison; a date must equal `LastModified` exactly and lie before the second of `ANow`
// (a date within the current second cannot tell two changes in that second apart).
bool IfRangeHolds(std::string_view AIfRange, const TValidators& AFile, std::int64_t ANow);

// What a Range field asks of a representation of `ASize` bytes. `Whole` when the field is
// absent, does not parse, names another unit, or asks for several ranges (answered with the
// whole representation); `Part` for one satisfiable range, its end clipped to the size;
// `Unsatisfiable` when the one range starts at or after the end (or is a suffix of 0 bytes). A
// suffix range of an empty representation is `Whole`: there is no part of it to send.
struct TRangeChoice {
  enum class TKind { Whole, Part, Unsatisfiable };
  TKind Kind = TKind::Whole;
  std::int64_t First = 0;
  std::int64_t Length = 0;
};
TRangeChoice SelectRange(std::string_view ARange, std::int64_t ASize);

}  // namespace QuarnelHost
