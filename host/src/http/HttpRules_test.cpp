/*
 * Checks the HTTP date, entity tag, precondition and range functions with fixed inputs, without a
 * file or a clock: the current time is passed in as a number. Most tests walk a table whose rows
 * hold an input and the expected result, and print the input or the row's name on failure, so a
 * new case is usually one more row. A single moment in 1994 serves as the modification time
 * throughout, and the dates around it are made by adding or subtracting seconds. The expectations
 * do not abort, so one failing row does not hide the others.
 */
#include "http/HttpRules.h"

#include <gtest/gtest.h>

#include <limits>

namespace QuarnelHost {
namespace {

// In hexadecimal this is 2ebc98a1, the middle part of the entity tag expected below.
constexpr std::int64_t NOV_6_1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(HttpDate, FormatsImfFixdate) {
  // The rows sit at the edges of the calendar arithmetic: the epoch, a leap day in a century year
  // divisible by 400, the last second of 2100, which is no leap year, and a negative time, where
  // the day has to round down.
  const struct {
    std::int64_t Seconds;
    const char* Text;
  } CASES[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},         {NOV_6_1994, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"}, {4133980799, "Fri, 31 Dec 2100 23:59:59 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
  };
  // Each row is checked both ways, so formatting and parsing must be inverses of each other.
  for (const auto& C : CASES) {
    EXPECT_EQ(FormatHttpDate(C.Seconds), C.Text);
    EXPECT_EQ(ParseHttpDate(C.Text), C.Seconds) << C.Text;
  }
}

TEST(HttpDate, ReadsTheThreeFormsAndRefusesTheRest) {
  // The last text has spaces at both ends, which are trimmed before parsing.
  for (const char* Good : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994", " Sun, 06 Nov 1994 08:49:37 GMT "})
    EXPECT_EQ(ParseHttpDate(Good), NOV_6_1994) << Good;
  EXPECT_EQ(ParseHttpDate("Friday, 01-Jan-21 00:00:00 GMT"), 1609459200);  // 2021, not 1921
  // Several of these are one step from a valid date: a one-digit day, hour 24, 31 November, 29
  // February in a year that is not a leap year, a lower-case month, and two dates joined by a
  // comma.
  for (const char* Bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 UTC",
                          "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
                          "Sun, 31 Nov 1994 08:49:37 GMT", "Mon, 29 Feb 2100 00:00:00 GMT",
                          "Sun, 06 Nov 1994 08:49:37 GMT, Mon, 07 Nov 1994 08:49:37 GMT",
                          "Sun, 06 nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z", "784111777"})
    EXPECT_EQ(ParseHttpDate(Bad), std::nullopt) << Bad;
}

TEST(FileValidators, TagChangesWithSizeAndEveryNanosecond) {
  // Size, seconds and nanoseconds, in that order. The tag below shows them in hexadecimal: 42 is
  // 2a.
  TFileFacts Facts{42, NOV_6_1994, 5};
  TValidators V = FileValidators(Facts, NOV_6_1994 + 10);
  EXPECT_EQ(V.ETag, "\"2a-2ebc98a1.5\"");
  EXPECT_EQ(V.LastModified, NOV_6_1994);
  TFileFacts SameSecond = Facts;
  SameSecond.ModifiedNanoseconds = 6;
  // The current time differs from the first call's, but it has no part in the tag, so the
  // nanosecond alone makes the difference.
  EXPECT_NE(FileValidators(SameSecond, NOV_6_1994).ETag, V.ETag);
  TFileFacts OtherSize = Facts;
  OtherSize.Size = 43;
  EXPECT_NE(FileValidators(OtherSize, NOV_6_1994).ETag, V.ETag);
  // A modification time ahead of the clock is not announced as such.
  EXPECT_EQ(FileValidators(Facts, NOV_6_1994 - 100).LastModified, NOV_6_1994 - 100);
}

TEST(EntityTags, WeakAndStrongComparison) {
  const struct {
    const char* List;
    const char* Tag;
    // The results expected from weak and from strong comparison, not whether the tags are weak.
    // Strong is stricter, so no row has it true with Weak false.
    bool Weak, Strong;
  } CASES[] = {
      {"\"a\"", "\"a\"", true, true},
      {"W/\"a\"", "\"a\"", true, false},
      {"\"a\"", "W/\"a\"", true, false},
      {"\"x\", \"a\"", "\"a\"", true, true},
      {"\"x\",W/\"a\" ,", "\"a\"", true, false},
      {"*", "\"a\"", true, true},
      {" * ", "\"a\"", true, true},
      {"\"b\"", "\"a\"", false, false},
      {"\"A\"", "\"a\"", false, false},
      {"a", "\"a\"", false, false},           // no quotes
      {"\"a\" junk", "\"a\"", false, false},  // a list that does not parse matches nothing
      {"\"a\", *", "\"a\"", false, false},
      {"\"a", "\"a\"", false, false},
      {"\"a,b\"", "\"a,b\"", true, true},  // a comma inside the quotes is part of the tag
  };
  // The list and the tag are the same in both calls; only the kind of comparison changes.
  for (const auto& C : CASES) {
    EXPECT_EQ(EntityTagListMatches(C.List, C.Tag, true), C.Weak) << C.List << " ~ " << C.Tag;
    EXPECT_EQ(EntityTagListMatches(C.List, C.Tag, false), C.Strong) << C.List << " = " << C.Tag;
  }
}

TEST(Preconditions, EvaluatedInTheirOrder) {
  const TValidators FILE{"\"t\"", NOV_6_1994};
  // These strings have to outlive the table: TConditions holds views, so a date formatted directly
  // inside a row would be gone before the loop reads it.
  const std::string AT = FormatHttpDate(NOV_6_1994);
  const std::string BEFORE = FormatHttpDate(NOV_6_1994 - 1);
  using P = TPrecondition;
  const struct {
    const char* Name;
    // Rows name just the fields they set. The others stay empty, which the evaluation reads as
    // absent.
    TConditions Conditions;
    P Expected;
  } CASES[] = {
      {"none", {}, P::Proceed},
      {"If-Match current", {.IfMatch = "\"t\""}, P::Proceed},
      {"If-Match *", {.IfMatch = "*"}, P::Proceed},
      {"If-Match other", {.IfMatch = "\"u\""}, P::Failed},
      {"If-Match weak", {.IfMatch = "W/\"t\""}, P::Failed},
      {"If-Unmodified-Since at", {.IfUnmodifiedSince = AT}, P::Proceed},
      {"If-Unmodified-Since before", {.IfUnmodifiedSince = BEFORE}, P::Failed},
      {"If-Unmodified-Since invalid", {.IfUnmodifiedSince = "soon"}, P::Proceed},
      {"If-Match wins over If-Unmodified-Since",
       {.IfMatch = "\"t\"", .IfUnmodifiedSince = BEFORE},
       P::Proceed},
      {"If-None-Match current", {.IfNoneMatch = "\"t\""}, P::NotModified},
      {"If-None-Match weak", {.IfNoneMatch = "W/\"t\""}, P::NotModified},
      {"If-None-Match *", {.IfNoneMatch = "*"}, P::NotModified},
      {"If-None-Match other", {.IfNoneMatch = "\"u\", \"v\""}, P::Proceed},
      {"If-Modified-Since at", {.IfModifiedSince = AT}, P::NotModified},
      {"If-Modified-Since before", {.IfModifiedSince = BEFORE}, P::Proceed},
      {"If-Modified-Since invalid", {.IfModifiedSince = "x"}, P::Proceed},
      {"If-None-Match wins over If-Modified-Since",
       {.IfNoneMatch = "\"u\"", .IfModifiedSince = AT},
       P::Proceed},
      {"a failing If-Match comes before If-None-Match",
       {.IfMatch = "\"u\"", .IfNoneMatch = "\"t\""},
       P::Failed},
      {"a failing If-Unmodified-Since comes before If-Modified-Since",
       {.IfModifiedSince = AT, .IfUnmodifiedSince = BEFORE},
       P::Failed},
  };
  // The file is the same for every row, with tag "t" and the 1994 time; only the conditions vary.
  for (const auto& C : CASES)
    EXPECT_EQ(EvaluatePreconditions(C.Conditions, FILE), C.Expected) << C.Name;
}

TEST(Preconditions, OfAChangeAgainstTheCurrentRepresentation) {
  const TValidators FILE{"\"t\"", NOV_6_1994};
  // Stands for a target that exists but has no tag or date. "*" still matches it, a listed tag
  // cannot equal the empty one, and no date is earlier than the smallest number, so
  // If-Unmodified-Since holds.
  const TValidators NO_VALIDATORS{"", std::numeric_limits<std::int64_t>::min()};
  const std::string AT = FormatHttpDate(NOV_6_1994);
  const std::string BEFORE = FormatHttpDate(NOV_6_1994 - 1);
  const struct {
    const char* Name;
    TConditions Conditions;
    // One column for each state of the target: with tag and date, present without either, and
    // absent. "If-Match *" is true, true, false because it asks only that something exists;
    // "If-None-Match *" is the exact reverse.
    bool WithFile, WithoutValidators, WithNothing;  // whether the change may go ahead
  } CASES[] = {
      {"none", {}, true, true, true},
      {"If-Match current", {.IfMatch = "\"u\", \"t\""}, true, false, false},
      {"If-Match *", {.IfMatch = "*"}, true, true, false},
      {"If-Match other", {.IfMatch = "\"u\""}, false, false, false},
      {"If-Match weak", {.IfMatch = "W/\"t\""}, false, false, false},
      {"If-Match malformed", {.IfMatch = "\"t\" x"}, false, false, false},
      {"If-None-Match *", {.IfNoneMatch = "*"}, false, false, true},
      {"If-None-Match current, weakly", {.IfNoneMatch = "W/\"t\""}, false, true, true},
      {"If-None-Match other", {.IfNoneMatch = "\"u\""}, true, true, true},
      {"If-Unmodified-Since at", {.IfUnmodifiedSince = AT}, true, true, true},
      {"If-Unmodified-Since before", {.IfUnmodifiedSince = BEFORE}, false, true, true},
      {"If-Unmodified-Since invalid", {.IfUnmodifiedSince = "soon"}, true, true, true},
      {"If-Match wins over If-Unmodified-Since",
       {.IfMatch = "\"t\"", .IfUnmodifiedSince = BEFORE},
       true,
       false,
       false},
      {"If-Modified-Since does not apply", {.IfModifiedSince = AT}, true, true, true},
      {"If-Match and If-None-Match both hold",
       {.IfMatch = "*", .IfNoneMatch = "\"u\""},
       true,
       true,
       false},
  };
  // The same conditions run against all three states, so a row shows how the outcome depends on
  // the target alone.
  for (const auto& C : CASES) {
    EXPECT_EQ(ChangePreconditionsHold(C.Conditions, FILE), C.WithFile) << C.Name;
    EXPECT_EQ(ChangePreconditionsHold(C.Conditions, NO_VALIDATORS), C.WithoutValidators) << C.Name;
    EXPECT_EQ(ChangePreconditionsHold(C.Conditions, std::nullopt), C.WithNothing) << C.Name;
  }
}

TEST(IfRange, StrongTagOrExactOlderDate) {
  const TValidators FILE{"\"t\"", NOV_6_1994};
  // Five seconds on, the modification time lies before the current second, so the date can be
  // accepted.
  const std::int64_t LATER = NOV_6_1994 + 5;
  EXPECT_TRUE(IfRangeHolds("\"t\"", FILE, LATER));
  EXPECT_FALSE(IfRangeHolds("W/\"t\"", FILE, LATER));
  EXPECT_FALSE(IfRangeHolds("\"u\"", FILE, LATER));
  EXPECT_TRUE(IfRangeHolds(FormatHttpDate(NOV_6_1994), FILE, LATER));
  // The date must be equal, not merely no earlier: one second past the modification time is
  // refused, though If-Unmodified-Since would accept it.
  EXPECT_FALSE(IfRangeHolds(FormatHttpDate(NOV_6_1994 + 1), FILE, LATER));
  EXPECT_FALSE(IfRangeHolds(FormatHttpDate(NOV_6_1994), FILE, NOV_6_1994));  // the same second
  EXPECT_FALSE(IfRangeHolds("garbage", FILE, LATER));
}

TEST(ByteRanges, OneRangeIsServedOtherwiseTheWhole) {
  using K = TRangeChoice::TKind;
  const struct {
    const char* Range;
    std::int64_t Size;
    K Kind;
    // Compared only in rows of kind Part; the zeros in the other rows are fillers.
    std::int64_t First, Length;
  } CASES[] = {
      {"bytes=0-9", 100, K::Part, 0, 10},
      {"bytes=10-", 100, K::Part, 10, 90},
      {"bytes=-10", 100, K::Part, 90, 10},
      {"bytes=-1000", 100, K::Part, 0, 100},
      {"bytes=90-1000", 100, K::Part, 90, 10},  // end clipped
      {"bytes=99-99", 100, K::Part, 99, 1},
      {"bytes=0-99999999999999999999999", 100, K::Part, 0, 100},
      {"Bytes = 5-5 ", 100, K::Part, 5, 1},
      {"bytes=5-5, ", 100, K::Part, 5, 1},  // empty list elements do not count
      {"bytes=100-", 100, K::Unsatisfiable, 0, 0},
      {"bytes=100-200", 100, K::Unsatisfiable, 0, 0},
      {"bytes=-0", 100, K::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, K::Unsatisfiable, 0, 0},
      {"bytes=99999999999999999999-", 100, K::Unsatisfiable, 0, 0},
      {"bytes=-5", 0, K::Whole, 0, 0},  // nothing to send a part of
      {"", 100, K::Whole, 0, 0},
      {"bytes=0-1,5-6", 100, K::Whole, 0, 0},  // several ranges: the whole
      {"bytes=200-300,400-", 100, K::Whole, 0, 0},
      {"items=0-9", 100, K::Whole, 0, 0},  // another unit
      {"bytes=9-0", 100, K::Whole, 0, 0},  // invalid: ignored
      {"bytes=a-b", 100, K::Whole, 0, 0},
      {"bytes=-", 100, K::Whole, 0, 0},
      {"bytes=1", 100, K::Whole, 0, 0},
      {"bytes=+1-2", 100, K::Whole, 0, 0},
      {"bytes=1-2-3", 100, K::Whole, 0, 0},
      {"bytes=", 100, K::Whole, 0, 0},
      {"bytes 0-9", 100, K::Whole, 0, 0},
  };
  for (const auto& C : CASES) {
    TRangeChoice R = SelectRange(C.Range, C.Size);
    EXPECT_EQ(R.Kind, C.Kind) << C.Range << " of " << C.Size;
    // For Whole and Unsatisfiable the kind is the whole result, so offset and length are left
    // unchecked.
    if (C.Kind == K::Part) {
      EXPECT_EQ(R.First, C.First) << C.Range;
      EXPECT_EQ(R.Length, C.Length) << C.Range;
    }
  }
}

}  // namespace
}  // namespace QuarnelHost
