// Parameter extraction from structured header values.
#include "mime/HeaderParams.h"

#include <cstring>

namespace mime {

namespace {

bool IsWhite(char C) { return C == ' ' || C == '\t'; }

bool IsTokenChar(char C, THeaderQuotingType AQuoting) {
  const auto U = static_cast<unsigned char>(C);
  if (U <= 0x20 || U >= 0x7F) return false;
  if (AQuoting == THeaderQuotingType::qtHTTP)
    return (C >= '0' && C <= '9') || (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') ||
           std::strchr("!#$%&'*+-.^_`|~", C) != nullptr;
  return std::strchr("()<>@,;:\\\"/[]?=", C) == nullptr;
}

char LowerASCII(char C) { return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C; }

bool EqualNoCase(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (std::size_t I = 0; I < A.size(); ++I)
    if (LowerASCII(A[I]) != LowerASCII(B[I])) return false;
  return true;
}

// Reads the parameter list of a header value one parameter at a time.
class TParamReader {
 public:
  TParamReader(std::string_view AValue, THeaderQuotingType AQuoting)
      : FText(AValue), FQuoting(AQuoting) {
    FPos = FText.find(';');
  }

  // Reads the next "name=value" into `AName` and `AValueOut`; false when the list is done.
  // A parameter without "=" yields an empty name, which matches nothing.
  bool Next(std::string_view& AName, std::string& AValueOut) {
    while (FPos < FText.size() && (FText[FPos] == ';' || IsWhite(FText[FPos]))) ++FPos;
    if (FPos >= FText.size()) return false;
    const std::size_t NameStart = FPos;
    while (FPos < FText.size() && FText[FPos] != '=' && FText[FPos] != ';' && !IsWhite(FText[FPos]))
      ++FPos;
    AName = FText.substr(NameStart, FPos - NameStart);
    SkipWhite();
    AValueOut.clear();
    if (FPos >= FText.size() || FText[FPos] != '=') {
      AName = {};
    } else {
      ++FPos;
      SkipWhite();
      if (FPos < FText.size() && FText[FPos] == '"')
        ReadQuoted(AValueOut);
      else
        ReadToken(AValueOut);
    }
    SkipRest();
    return true;
  }

 private:
  void SkipWhite() {
    while (FPos < FText.size() && IsWhite(FText[FPos])) ++FPos;
  }

  void ReadQuoted(std::string& AOut) {
    ++FPos;
    while (FPos < FText.size() && FText[FPos] != '"') {
      if (FText[FPos] == '\\' && FPos + 1 < FText.size()) ++FPos;
      AOut += FText[FPos++];
    }
    if (FPos < FText.size()) ++FPos;
  }

  void ReadToken(std::string& AOut) {
    const std::size_t Start = FPos;
    while (FPos < FText.size() && IsTokenChar(FText[FPos], FQuoting)) ++FPos;
    AOut.assign(FText.substr(Start, FPos - Start));
  }

  // Passes over whatever stands between a value and the next ";" (nothing, in a well-formed
  // value), keeping quoted strings whole so that a ";" inside one does not end the parameter.
  void SkipRest() {
    bool Quoted = false;
    for (; FPos < FText.size(); ++FPos) {
      const char C = FText[FPos];
      if (Quoted && C == '\\') {
        ++FPos;
      } else if (C == '"') {
        Quoted = !Quoted;
      } else if (C == ';' && !Quoted) {
        return;
      }
    }
  }

  std::string_view FText;
  THeaderQuotingType FQuoting;
  std::size_t FPos;
};

}  // namespace

std::optional<std::string> FindHeaderParam(std::string_view AValue, std::string_view AName,
                                           THeaderQuotingType AQuoting) {
  TParamReader Reader(AValue, AQuoting);
  std::string_view Name;
  std::string Value;
  while (Reader.Next(Name, Value))
    if (!Name.empty() && EqualNoCase(Name, AName)) return Value;
  return std::nullopt;
}

std::string ExtractHeaderParam(std::string_view AValue, std::string_view AName,
                               THeaderQuotingType AQuoting) {
  return FindHeaderParam(AValue, AName, AQuoting).value_or(std::string());
}

std::string HeaderValueType(std::string_view AValue) {
  std::string_view Type = AValue.substr(0, AValue.find(';'));
  while (!Type.empty() && static_cast<unsigned char>(Type.front()) <= ' ') Type.remove_prefix(1);
  while (!Type.empty() && static_cast<unsigned char>(Type.back()) <= ' ') Type.remove_suffix(1);
  std::string Result(Type);
  for (char& C : Result) C = LowerASCII(C);
  return Result;
}

}  // namespace mime
