// Field names, dates, entity tags, preconditions and ranges.
#include "http/HttpRules.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "rtl/SysUtils.h"

namespace QuarnelHost {

namespace {

// Sunday must stay at index 0: AssignHttpDate computes its week day on that footing.
constexpr std::array<std::string_view, 7> DAYS = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> LONG_DAYS = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// The index is the month counted from 0. Seconds adds 1 when scanning, and AssignHttpDate
// subtracts 1 when writing.
constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
std::int64_t DaysFromCivil(std::int64_t AYear, unsigned AMonth, unsigned ADay) {
  // Years are counted from March here, so a leap day is the last day of its year. January and
  // February therefore belong to the year before.
  AYear -= AMonth <= 2;
  // Integer division rounds towards zero, so negative years are shifted first to round down: year
  // -1 gives (-1 - 399) / 400 = -1, not 0.
  const std::int64_t Era = (AYear >= 0 ? AYear : AYear - 399) / 400;
  const auto YearOfEra = static_cast<unsigned>(AYear - Era * 400);
  // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: April gives 155
  // / 5 = 31, May 308 / 5 = 61.
  const unsigned DayOfYear = (153 * (AMonth > 2 ? AMonth - 3 : AMonth + 9) + 2) / 5 + ADay - 1;
  const unsigned DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
  // 400 years have 146097 days, and 719468 is the count from 0000-03-01 to 1970-01-01. For
  // 1970-01-01 itself the year is 1969, Era 4 and DayOfEra 135080: 584388 + 135080 - 719468 = 0.
  return Era * 146097 + static_cast<std::int64_t>(DayOfEra) - 719468;
}

bool IsLeapYear(std::int64_t AYear) {
  return (AYear % 4 == 0 && AYear % 100 != 0) || AYear % 400 == 0;
}

unsigned DaysInMonth(std::int64_t AYear, unsigned AMonth) {
  constexpr unsigned DAYS_IN[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `AMonth` must be 1 to 12, since it indexes the table unchecked.
  return AMonth == 2 && IsLeapYear(AYear) ? 29 : DAYS_IN[AMonth - 1];
}

// A reader over one field value that takes fixed pieces from its front.
class TScanner {
 public:
  explicit TScanner(std::string_view AText) : FText(AText) {}
  bool Done() const { return FText.empty(); }
  // On a mismatch nothing is taken. OneOf relies on that to try the next name at the same place,
  // and ParseAsctime to choose between two day forms.
  bool Literal(std::string_view APiece) {
    if (FText.substr(0, APiece.size()) != APiece) return false;
    FText.remove_prefix(APiece.size());
    return true;
  }
  // Exactly `ACount` digits.
  bool Digits(std::size_t ACount, unsigned& AValue) {
    // A failure leaves the text in place, but `AValue` may already hold the digits read so far;
    // use it only after true.
    if (FText.size() < ACount) return false;
    AValue = 0;
    for (std::size_t I = 0; I < ACount; ++I) {
      if (FText[I] < '0' || FText[I] > '9') return false;
      AValue = AValue * 10 + static_cast<unsigned>(FText[I] - '0');
    }
    FText.remove_prefix(ACount);
    return true;
  }
  // One of `ANames`; its index.
  template <std::size_t N>
  bool OneOf(const std::array<std::string_view, N>& ANames, unsigned& AIndex) {
    for (unsigned I = 0; I < N; ++I)
      if (Literal(ANames[I])) {
        AIndex = I;
        return true;
      }
    return false;
  }

 private:
  std::string_view FText;
};

struct TCivilTime {
  std::int64_t Year = 0;
  unsigned Month = 0;  // 0-based while scanning
  unsigned Day = 0, Hour = 0, Minute = 0, Second = 0;
};

// Takes the digits only; the ranges are checked in Seconds, so "24:00:00" passes here and fails
// there.
bool ScanTime(TScanner& AScan, TCivilTime& ATime) {
  return AScan.Digits(2, ATime.Hour) && AScan.Literal(":") && AScan.Digits(2, ATime.Minute) &&
         AScan.Literal(":") && AScan.Digits(2, ATime.Second);
}

// Turns scanned fields into seconds since the epoch, or nullopt for a date or time that does not
// exist. The month needs no check, as it comes from an index into MONTHS.
std::optional<std::int64_t> Seconds(const TCivilTime& ATime) {
  const unsigned Month = ATime.Month + 1;
  // Second 60 is let through for leap seconds. It counts as the first second of the next minute:
  // 23:59:60 gives the same number as 00:00:00 the day after.
  if (ATime.Day < 1 || ATime.Day > DaysInMonth(ATime.Year, Month) || ATime.Hour > 23 ||
      ATime.Minute > 59 || ATime.Second > 60)
    return std::nullopt;
  return DaysFromCivil(ATime.Year, Month, ATime.Day) * 86400 + ATime.Hour * 3600 +
         ATime.Minute * 60 + ATime.Second;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::int64_t> ParseFixdate(std::string_view AText) {
  TScanner Scan(AText);
  TCivilTime T;
  // The day name has to be one of the known names, but its index is dropped: it is not compared
  // with the date.
  unsigned Ignored = 0, Year = 0;
  if (!(Scan.OneOf(DAYS, Ignored) && Scan.Literal(", ") && Scan.Digits(2, T.Day) &&
        Scan.Literal(" ") && Scan.OneOf(MONTHS, T.Month) && Scan.Literal(" ") &&
        Scan.Digits(4, Year) && Scan.Literal(" ") && ScanTime(Scan, T) && Scan.Literal(" GMT") &&
        Scan.Done()))
    return std::nullopt;
  T.Year = Year;
  return Seconds(T);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year is the latest past one (from 1970 on)
// that ends in those digits, which is how this form has been read since it fell out of use.
std::optional<std::int64_t> ParseRfc850(std::string_view AText) {
  TScanner Scan(AText);
  TCivilTime T;
  unsigned Ignored = 0, Year = 0;
  if (!(Scan.OneOf(LONG_DAYS, Ignored) && Scan.Literal(", ") && Scan.Digits(2, T.Day) &&
        Scan.Literal("-") && Scan.OneOf(MONTHS, T.Month) && Scan.Literal("-") &&
        Scan.Digits(2, Year) && Scan.Literal(" ") && ScanTime(Scan, T) && Scan.Literal(" GMT") &&
        Scan.Done()))
    return std::nullopt;
  T.Year = Year < 70 ? 2000 + Year : 1900 + Year;
  return Seconds(T);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::int64_t> ParseAsctime(std::string_view AText) {
  TScanner Scan(AText);
  TCivilTime T;
  unsigned Ignored = 0, Year = 0;
  if (!(Scan.OneOf(DAYS, Ignored) && Scan.Literal(" ") && Scan.OneOf(MONTHS, T.Month) &&
        Scan.Literal(" ")))
    return std::nullopt;
  // This form pads a one-digit day with a space. After "Nov ", a second space means one digit
  // follows ("Nov  6"); otherwise two are needed ("Nov 16").
  if (!(Scan.Literal(" ") ? Scan.Digits(1, T.Day) : Scan.Digits(2, T.Day))) return std::nullopt;
  if (!(Scan.Literal(" ") && ScanTime(Scan, T) && Scan.Literal(" ") && Scan.Digits(4, Year) &&
        Scan.Done()))
    return std::nullopt;
  T.Year = Year;
  return Seconds(T);
}

bool IsSpace(char C) { return C == ' ' || C == '\t'; }

// One entity tag taken from the front of `AText` after white space and commas: whether it is
// weak and its opaque tag with the quotes. False when the list ended; `AMalformed` when what
// follows is no entity tag.
bool NextEntityTag(std::string_view& AText, bool& AWeak, std::string_view& AOpaque,
                   bool& AMalformed) {
  while (!AText.empty() && (IsSpace(AText.front()) || AText.front() == ',')) AText.remove_prefix(1);
  // The plain end of the list: false with `AMalformed` untouched, which is how the caller tells it
  // from a syntax error.
  if (AText.empty()) return false;
  AWeak = AText.substr(0, 2) == "W/";
  if (AWeak) AText.remove_prefix(2);
  // The search starts after the opening quote and ignores commas, so "a,b" in quotes is one tag. A
  // "*" inside a list has no opening quote and ends as malformed.
  std::size_t Close =
      AText.empty() || AText.front() != '"' ? std::string_view::npos : AText.find('"', 1);
  if (Close == std::string_view::npos) {
    AMalformed = true;
    return false;
  }
  AOpaque = AText.substr(0, Close + 1);
  AText.remove_prefix(Close + 1);
  while (!AText.empty() && IsSpace(AText.front())) AText.remove_prefix(1);
  // Only a comma or the end may follow a tag. The comma is left in place for the next call to
  // skip.
  if (!AText.empty() && AText.front() != ',') {
    AMalformed = true;
    return false;
  }
  return true;
}

// A decimal number of at most 18 digits (larger ones are taken as the largest), or nullopt.
std::optional<std::int64_t> Decimal(std::string_view AText) {
  if (AText.empty()) return std::nullopt;
  std::int64_t Value = 0;
  for (char C : AText) {
    if (C < '0' || C > '9') return std::nullopt;
    // Up to 17 nines, times 10 plus a digit still fits. Beyond that the value becomes the maximum
    // and stays there, as the maximum is over the limit too. The loop runs on, so a later
    // non-digit still gives nullopt.
    Value = Value > 99'999'999'999'999'999 ? std::numeric_limits<std::int64_t>::max()
                                           : Value * 10 + (C - '0');
  }
  return Value;
}

// Writes `AValue` in decimal at `AOut`, padded with zeros to `AWidth` characters (a minus sign
// counts) as printf's "%0*lld" writes it; returns the end. `AOut` has room for 24 characters.
char* PutDigits(char* AOut, std::int64_t AValue, std::size_t AWidth) {
  char Digits[24];
  char* End = std::to_chars(Digits, Digits + sizeof Digits, AValue).ptr;
  // The sign is written before the padding, so the zeros go between it and the digits: -5 at width
  // 4 becomes "-005", not "00-5".
  const std::size_t Sign = AValue < 0 ? 1 : 0;
  AOut = std::copy(Digits, Digits + Sign, AOut);
  if (static_cast<std::size_t>(End - Digits) < AWidth)
    AOut = std::fill_n(AOut, AWidth - static_cast<std::size_t>(End - Digits), '0');
  return std::copy(Digits + Sign, End, AOut);
}

// Writes `AValue`, below 100, as two digits at `AOut`; returns the end.
char* PutTwoDigits(char* AOut, std::int64_t AValue) {
  *AOut++ = static_cast<char>('0' + AValue / 10);
  *AOut++ = static_cast<char>('0' + AValue % 10);
  return AOut;
}

}  // namespace

void AssignHttpDate(std::string& AOut, std::int64_t ASeconds) {
  std::int64_t Days = ASeconds / 86400;
  std::int64_t Rest = ASeconds % 86400;
  // Division rounds towards zero, so a time before 1970 can leave a negative rest. For -1, Days 0
  // and Rest -1 become day -1 and 86399, which is 23:59:59 on 31 Dec 1969.
  if (Rest < 0) {
    Rest += 86400;
    --Days;
  }
  // Civil date from the day count (the inverse of DaysFromCivil).
  const std::int64_t Z = Days + 719468;
  // Rounds down for negative day counts too, which keeps DayOfEra within 0 to 146096.
  const std::int64_t Era = (Z >= 0 ? Z : Z - 146096) / 146097;
  const auto DayOfEra = static_cast<unsigned>(Z - Era * 146097);
  // The leap days are taken out before dividing by 365. On the last day of an era, 146096 - 100 +
  // 4 - 1 = 145999 gives year 399; a plain 146096 / 365 would give 400.
  const unsigned YearOfEra =
      (DayOfEra - DayOfEra / 1460 + DayOfEra / 36524 - DayOfEra / 146096) / 365;
  const unsigned DayOfYear = DayOfEra - (365 * YearOfEra + YearOfEra / 4 - YearOfEra / 100);
  // Undoes the month formula of DaysFromCivil, with March as 0. Day 30 gives 152 / 153 = 0, so 31
  // March; day 31 gives 157 / 153 = 1, so 1 April.
  const unsigned MonthIndex = (5 * DayOfYear + 2) / 153;
  const unsigned Day = DayOfYear - (153 * MonthIndex + 2) / 5 + 1;
  const unsigned Month = MonthIndex < 10 ? MonthIndex + 3 : MonthIndex - 9;
  // January and February were counted with the year before, so they get their year back here.
  const std::int64_t Year = static_cast<std::int64_t>(YearOfEra) + Era * 400 + (Month <= 2);
  // Days % 7 may be as low as -6; adding 11 (4 for Thursday, plus 7) keeps the sum positive. Day 0
  // gives 4, Thursday; day -1 gives 10 % 7 = 3, Wednesday.
  const std::int64_t WeekDay = ((Days % 7) + 11) % 7;  // 1970-01-01 was a Thursday
  // "Sun, 06 Nov 1994 08:49:37 GMT", written digit by digit: it goes on every answer.
  char Text[64];
  char* P = std::copy(DAYS[static_cast<std::size_t>(WeekDay)].begin(),
                      DAYS[static_cast<std::size_t>(WeekDay)].end(), Text);
  *P++ = ',';
  *P++ = ' ';
  P = PutTwoDigits(P, Day);
  *P++ = ' ';
  P = std::copy(MONTHS[Month - 1].begin(), MONTHS[Month - 1].end(), P);
  *P++ = ' ';
  P = PutDigits(P, Year, 4);
  *P++ = ' ';
  P = PutTwoDigits(P, Rest / 3600);
  *P++ = ':';
  P = PutTwoDigits(P, Rest / 60 % 60);
  *P++ = ':';
  P = PutTwoDigits(P, Rest % 60);
  P = std::copy_n(" GMT", 4, P);
  AOut.assign(Text, P);
}

std::string FormatHttpDate(std::int64_t ASeconds) {
  std::string Text;
  AssignHttpDate(Text, ASeconds);
  return Text;
}

std::optional<std::int64_t> ParseHttpDate(std::string_view AText) {
  AText = rtl::TrimView(AText);
  // The order of the attempts does not affect the result: after the day name the forms need ", "
  // behind a short name, ", " behind a long one, or a space, so a text fits one form at most.
  if (auto Fixdate = ParseFixdate(AText)) return Fixdate;
  if (auto Rfc850 = ParseRfc850(AText)) return Rfc850;
  return ParseAsctime(AText);
}

TValidators FileValidators(const TFileFacts& AFile, std::int64_t ANow) {
  TValidators V;
  // "\"SIZE-SECONDS.NANOSECONDS\"" in hexadecimal, written in one buffer.
  char Text[64];
  // The buffer is large enough: three numbers of at most 16 hex digits and four marks make 52
  // characters.
  char* P = Text;
  // The cast writes a time before 1970 as its 64-bit two's complement, so -1 becomes
  // ffffffffffffffff and no second "-" gets into the tag.
  auto PutHex = [&](std::int64_t AValue) {
    P = std::to_chars(P, Text + sizeof Text, static_cast<std::uint64_t>(AValue), 16).ptr;
  };
  *P++ = '"';
  PutHex(AFile.Size);
  *P++ = '-';
  PutHex(AFile.ModifiedSeconds);
  *P++ = '.';
  PutHex(AFile.ModifiedNanoseconds);
  *P++ = '"';
  V.ETag.assign(Text, P);
  // Only the date is held back to `ANow`. The tag keeps the file's real time, so it does not vary
  // with the clock.
  V.LastModified = std::min(AFile.ModifiedSeconds, ANow);
  return V;
}

bool EntityTagListMatches(std::string_view AList, std::string_view AETag, bool AWeak) {
  // "*" counts only when it is the whole value; within a list it makes the list malformed.
  if (rtl::TrimView(AList) == "*") return true;
  bool TagWeak = AETag.substr(0, 2) == "W/";
  std::string_view TagOpaque = TagWeak ? AETag.substr(2) : AETag;
  bool Weak = false, Malformed = false, Matched = false;
  std::string_view Opaque;
  // The walk goes on after a match because the rest must parse as well: "\"a\", *" finds its tag
  // first and still matches nothing.
  while (NextEntityTag(AList, Weak, Opaque, Malformed))
    if (Opaque == TagOpaque && (AWeak || (!Weak && !TagWeak))) Matched = true;
  return Matched && !Malformed;
}

TPrecondition EvaluatePreconditions(const TConditions& AConditions, const TValidators& AFile) {
  // The mere presence of If-Match switches the date test off, even when the tag matches. Both
  // tests run before the NotModified ones, so Failed wins when both would apply.
  if (!AConditions.IfMatch.empty()) {
    if (!EntityTagListMatches(AConditions.IfMatch, AFile.ETag, false)) return TPrecondition::Failed;
  } else if (!AConditions.IfUnmodifiedSince.empty()) {
    auto Date = ParseHttpDate(AConditions.IfUnmodifiedSince);
    // Equal seconds pass: a file modified at the very second named counts as unmodified since
    // then.
    if (Date && AFile.LastModified > *Date) return TPrecondition::Failed;
  }
  if (!AConditions.IfNoneMatch.empty()) {
    if (EntityTagListMatches(AConditions.IfNoneMatch, AFile.ETag, true))
      return TPrecondition::NotModified;
  } else if (!AConditions.IfModifiedSince.empty()) {
    auto Date = ParseHttpDate(AConditions.IfModifiedSince);
    if (Date && AFile.LastModified <= *Date) return TPrecondition::NotModified;
  }
  return TPrecondition::Proceed;
}

bool ChangePreconditionsHold(const TConditions& AConditions,
                             const std::optional<TValidators>& ACurrent) {
  if (!AConditions.IfMatch.empty()) {
    // The missing representation is tested first: it guards the access to `ACurrent`, and "*"
    // would otherwise match without looking at a tag.
    if (!ACurrent || !EntityTagListMatches(AConditions.IfMatch, ACurrent->ETag, false))
      return false;
  } else if (!AConditions.IfUnmodifiedSince.empty() && ACurrent) {
    auto Date = ParseHttpDate(AConditions.IfUnmodifiedSince);
    if (Date && ACurrent->LastModified > *Date) return false;
  }
  // With no current representation If-None-Match holds whatever it lists, so "*" lets a request
  // create the target but not overwrite it.
  return AConditions.IfNoneMatch.empty() || !ACurrent ||
         !EntityTagListMatches(AConditions.IfNoneMatch, ACurrent->ETag, true);
}

bool IfRangeHolds(std::string_view AIfRange, const TValidators& AFile, std::int64_t ANow) {
  AIfRange = rtl::TrimView(AIfRange);
  // A value starting with W/ enters this branch only to be refused by the test for a leading
  // quote. front() is valid here, as either prefix means the text is not empty.
  if (AIfRange.substr(0, 2) == "W/" || AIfRange.substr(0, 1) == "\"")
    return AIfRange.front() == '"' && AIfRange == AFile.ETag;
  auto Date = ParseHttpDate(AIfRange);
  return Date && *Date == AFile.LastModified && AFile.LastModified < ANow;
}

bool IsFieldName(std::string_view AName) {
  // Bytes above ASCII fail whether char is signed or not: they lie outside the three ranges and
  // are not in the list of marks.
  auto IsTokenChar = [](char C) {
    return (C >= '0' && C <= '9') || (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(C) != std::string_view::npos;
  };
  // all_of is true for an empty text, hence the separate test.
  return !AName.empty() && std::all_of(AName.begin(), AName.end(), IsTokenChar);
}

TRangeChoice SelectRange(std::string_view ARange, std::int64_t ASize) {
  TRangeChoice Choice;
  std::size_t Equals = ARange.find('=');
  if (Equals == std::string_view::npos ||
      !rtl::SameText(rtl::TrimView(ARange.substr(0, Equals)), "bytes"))
    return Choice;
  std::string_view Spec;
  std::size_t Specs = 0;
  // Counting stops at the second member, which is enough to know there are several. Empty members
  // are not counted, so "bytes=5-5, " still has one.
  ForEachListMember(ARange.substr(Equals + 1), [&](std::string_view AMember) {
    Spec = AMember;
    return ++Specs < 2;
  });
  if (Specs != 1) return Choice;  // none, or several: the whole representation
  // Splits at the first dash. In "1-2-3" the second part is "2-3", which Decimal refuses, so the
  // field is ignored.
  std::size_t Dash = Spec.find('-');
  if (Dash == std::string_view::npos) return Choice;
  std::string_view FirstText = Spec.substr(0, Dash), LastText = Spec.substr(Dash + 1);
  // A suffix range asks for the last bytes: "-10" of 100 gives Length 10 and First 90, "-1000"
  // gives Length 100 and First 0. A lone "-" has no number and stays Whole.
  if (FirstText.empty()) {
    auto Suffix = Decimal(LastText);
    if (!Suffix) return Choice;
    if (*Suffix == 0) {
      Choice.Kind = TRangeChoice::TKind::Unsatisfiable;
    } else if (ASize > 0) {
      Choice.Kind = TRangeChoice::TKind::Part;
      Choice.Length = std::min(*Suffix, ASize);
      Choice.First = ASize - Choice.Length;
    }
    return Choice;
  }
  auto First = Decimal(FirstText);
  // An open end becomes the largest number and is clipped to the size below.
  auto Last = LastText.empty()
                  ? std::optional<std::int64_t>(std::numeric_limits<std::int64_t>::max())
                  : Decimal(LastText);
  // Comes before the size test, so a reversed range such as "200-100" is ignored as invalid, not
  // Unsatisfiable, even when the size is 50.
  if (!First || !Last || *Last < *First) return Choice;
  if (*First >= ASize) {
    Choice.Kind = TRangeChoice::TKind::Unsatisfiable;
    return Choice;
  }
  Choice.Kind = TRangeChoice::TKind::Part;
  Choice.First = *First;
  // The end is clipped before 1 is added, since adding to the largest number would overflow.
  // "90-1000" of 100 gives 99 - 90 + 1 = 10. First is below the size here, so the length is at
  // least 1.
  Choice.Length = std::min(*Last, ASize - 1) - *First + 1;
  return Choice;
}

}  // namespace QuarnelHost
