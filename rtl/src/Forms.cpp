// The form reader: one "object <Name>: <Class>" line, "<Property> = <Value>" lines, "end".
#include "rtl/Forms.h"

#include <cctype>

#include "rtl/Package.h"
#include "rtl/SysUtils.h"

namespace rtl {

namespace {

// The cast comes first because isalpha is undefined for negative values, which bytes above 0x7F
// have where char is signed.
bool IsIdentStart(char C) { return std::isalpha(static_cast<unsigned char>(C)) || C == '_'; }
bool IsIdentChar(char C) { return IsIdentStart(C) || std::isdigit(static_cast<unsigned char>(C)); }

// Reads the text in one forward pass: Read asks NextLine for lines, and the Read* methods each
// parse within a single line. Only NextLine moves FNext and FLineNumber, so Fail can name the line
// being parsed without being told it.
class TFormReader {
 public:
  explicit TFormReader(std::string_view AText) : FText(AText) {}

  TFormObject Read() {
    TFormObject Result;
    std::string Line;
    if (!NextLine(Line)) Fail("no object");
    ReadHeader(Line, Result);
    while (NextLine(Line)) {
      if (Line == "end") {
        // Blank lines after "end" are skipped, anything else is refused. The call has already
        // counted the extra line, so the error names that line and not the one with "end".
        if (NextLine(Line)) Fail("text after the end of the object");
        return Result;
      }
      // Tested before ReadProperty, which would take "object" for a property name and complain
      // about a missing "=".
      if (Line.starts_with("object ")) Fail("nested objects are not supported");
      Result.Properties.push_back(ReadProperty(Line));
    }
    Fail("missing \"end\"");
  }

 private:
  // The next line that is not blank, trimmed; false at the end of the text.
  bool NextLine(std::string& ALine) {
    while (FNext <= FText.size()) {
      const std::size_t End = std::min(FText.find('\n', FNext), FText.size());
      ALine = Trim(FText.substr(FNext, End - FNext));
      FNext = End + 1;
      ++FLineNumber;
      if (!ALine.empty()) return true;
    }
    return false;
  }

  [[noreturn]] void Fail(const std::string& AWhat) const {
    throw EReadError("Invalid form: line " + std::to_string(FLineNumber) + ": " + AWhat);
  }

  // Reads an identifier at `APosition`, moving past it; fails with `AWhat` when there is none.
  std::string Identifier(std::string_view ALine, std::size_t& APosition, const char* AWhat) {
    const std::size_t Start = APosition;
    // A digit or dot may follow the first character but not be it: "Font.Size" is one name, while
    // "9a" leaves the position unmoved and fails below.
    if (APosition < ALine.size() && IsIdentStart(ALine[APosition]))
      while (APosition < ALine.size() && (IsIdentChar(ALine[APosition]) || ALine[APosition] == '.'))
        ++APosition;
    if (APosition == Start) Fail(std::string("expected ") + AWhat);
    return std::string(ALine.substr(Start, APosition - Start));
  }

  static void SkipSpaces(std::string_view ALine, std::size_t& APosition) {
    while (APosition < ALine.size() && (ALine[APosition] == ' ' || ALine[APosition] == '\t'))
      ++APosition;
  }

  void ReadHeader(std::string_view ALine, TFormObject& AObject) {
    if (!ALine.starts_with("object ")) Fail("expected \"object <Name>: <Class>\"");
    // The length of "object ", just matched.
    std::size_t Position = 7;
    SkipSpaces(ALine, Position);
    AObject.Name = Identifier(ALine, Position, "an object name");
    SkipSpaces(ALine, Position);
    if (Position >= ALine.size() || ALine[Position] != ':') Fail("expected \":\" after the name");
    ++Position;
    SkipSpaces(ALine, Position);
    AObject.ClassName = Identifier(ALine, Position, "a class name");
    // The line came in trimmed, so whatever is left is real text: "object A: TA extra" stops at 12
    // of 18.
    if (Position != ALine.size()) Fail("unexpected text after the class name");
  }

  TFormProperty ReadProperty(std::string_view ALine) {
    TFormProperty Result;
    std::size_t Position = 0;
    Result.Name = Identifier(ALine, Position, "a property name or \"end\"");
    SkipSpaces(ALine, Position);
    if (Position >= ALine.size() || ALine[Position] != '=')
      Fail("expected \"=\" after " + Result.Name);
    ++Position;
    SkipSpaces(ALine, Position);
    // For "Height =" the position equals the size, so substr gives an empty view, which ReadValue
    // refuses.
    Result.Value = ReadValue(ALine.substr(Position), Result.Name);
    return Result;
  }

  // Accepts True or False in exactly this case, a quoted string, or decimal digits with an
  // optional sign. The result stays text: numbers get no range check, and a string loses its
  // quotes.
  std::string ReadValue(std::string_view AValue, const std::string& AProperty) {
    if (AValue == "True" || AValue == "False") return std::string(AValue);
    if (!AValue.empty() && AValue.front() == '\'') return ReadQuoted(AValue, AProperty);
    std::size_t Digits = !AValue.empty() && (AValue[0] == '-' || AValue[0] == '+') ? 1 : 0;
    const std::size_t First = Digits;
    while (Digits < AValue.size() && std::isdigit(static_cast<unsigned char>(AValue[Digits])))
      ++Digits;
    // The first test refuses a value without digits, such as "-" (both 1), the second one with a
    // tail, such as "3x" (1 of 2).
    if (Digits == First || Digits != AValue.size()) Fail("invalid value of " + AProperty);
    return std::string(AValue);
  }

  // Needs a value that starts with a quote. In 'It''s here' the quote at 3 is followed by another,
  // so "It" and one quote are kept and the search resumes at 5; the quote at 11 is the last
  // character and ends the string.
  std::string ReadQuoted(std::string_view AValue, const std::string& AProperty) {
    std::string Result;
    std::size_t Position = 1;
    for (;;) {
      const std::size_t Quote = AValue.find('\'', Position);
      if (Quote == std::string_view::npos) Fail("unterminated string in " + AProperty);
      Result.append(AValue.substr(Position, Quote - Position));
      if (Quote + 1 < AValue.size() && AValue[Quote + 1] == '\'') {
        Result += '\'';
        Position = Quote + 2;
        continue;
      }
      if (Quote + 1 != AValue.size()) Fail("unexpected text after the string in " + AProperty);
      return Result;
    }
  }

  // A view, so the text must outlive the reader.
  std::string_view FText;
  std::size_t FNext = 0;
  int FLineNumber = 0;
};

}  // namespace

TFormObject ReadForm(std::string_view AText) { return TFormReader(AText).Read(); }

std::string FormResourceName(std::string_view AClassName) {
  std::string Name(AClassName);
  for (char& C : Name) C = UpperCaseChar(C);
  return Name;
}

// The view points into the resource's own data, without a copy. A missing resource gives nullopt,
// an empty one an empty view.
std::optional<std::string_view> FindFormText(std::string_view AClassName) {
  const TResource* Resource = FindResource(FormResourceName(AClassName), "RCDATA");
  if (Resource == nullptr) return std::nullopt;
  return std::string_view(static_cast<const char*>(Resource->Data), Resource->Size);
}

}  // namespace rtl
