// Parameter extraction from structured header values.
#include "mime/HeaderParams.h"

#include <array>

#include "HeaderText.h"

namespace mime {

namespace {

// Which bytes may stand in a token, per quoting mode.
struct TTokenTable {
  std::array<bool, 256> HTTP{};
  std::array<bool, 256> MIME{};

  constexpr TTokenTable() {
    for (int C = 0x21; C < 0x7F; ++C) {
      const bool Alnum = (C >= '0' && C <= '9') || (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z');
      HTTP[C] = Alnum || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(C)) !=
                             std::string_view::npos;
      MIME[C] = std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(C)) ==
                std::string_view::npos;
    }
  }
};

constexpr TTokenTable TOKEN_TABLE;

bool IsWhite(char C) { return C == ' ' || C == '\t'; }

// Reads the parameter list of a header value one parameter at a time, without copying.
class TParamReader {
 public:
  TParamReader(std::string_view AValue, THeaderQuotingType AQuoting)
      : FText(AValue),
        FToken(AQuoting == THeaderQuotingType::qtHTTP ? TOKEN_TABLE.HTTP : TOKEN_TABLE.MIME),
        FPos(AValue.find(';')) {}

  // Reads the next parameter: its name, and its value as it stands (`AQuoted`: the text between
  // the quotes, escapes still in). A parameter without "=" yields an empty name, which matches
  // nothing. False when the list is done.
  bool Next(std::string_view& AName, std::string_view& ARaw, bool& AQuoted) {
    while (FPos < FText.size() && (FText[FPos] == ';' || IsWhite(FText[FPos]))) ++FPos;
    if (FPos >= FText.size()) return false;
    const std::size_t NameStart = FPos;
    while (FPos < FText.size() && FText[FPos] != '=' && FText[FPos] != ';' && !IsWhite(FText[FPos]))
      ++FPos;
    AName = FText.substr(NameStart, FPos - NameStart);
    SkipWhite();
    ARaw = {};
    AQuoted = false;
    if (FPos >= FText.size() || FText[FPos] != '=') {
      AName = {};
    } else {
      ++FPos;
      SkipWhite();
      const std::size_t Start = FPos;
      if (FPos < FText.size() && FText[FPos] == '"') {
        AQuoted = true;
        for (++FPos; FPos < FText.size() && FText[FPos] != '"'; ++FPos)
          if (FText[FPos] == '\\' && FPos + 1 < FText.size()) ++FPos;
        ARaw = FText.substr(Start + 1, FPos - Start - 1);
        if (FPos < FText.size()) ++FPos;
      } else {
        while (FPos < FText.size() && FToken[static_cast<unsigned char>(FText[FPos])]) ++FPos;
        ARaw = FText.substr(Start, FPos - Start);
      }
    }
    SkipRest();
    return true;
  }

 private:
  void SkipWhite() {
    while (FPos < FText.size() && IsWhite(FText[FPos])) ++FPos;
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
  const std::array<bool, 256>& FToken;
  std::size_t FPos;
};

std::string Unquote(std::string_view ARaw) {
  std::string Result;
  Result.reserve(ARaw.size());
  for (std::size_t I = 0; I < ARaw.size(); ++I) {
    if (ARaw[I] == '\\' && I + 1 < ARaw.size()) ++I;
    Result += ARaw[I];
  }
  return Result;
}

}  // namespace

std::optional<std::string> FindHeaderParam(std::string_view AValue, std::string_view AName,
                                           THeaderQuotingType AQuoting) {
  TParamReader Reader(AValue, AQuoting);
  std::string_view Name, Raw;
  bool Quoted = false;
  while (Reader.Next(Name, Raw, Quoted))
    if (!Name.empty() && EqualNoCase(Name, AName)) return Quoted ? Unquote(Raw) : std::string(Raw);
  return std::nullopt;
}

bool HasHeaderParam(std::string_view AValue, std::initializer_list<std::string_view> ANames) {
  TParamReader Reader(AValue, THeaderQuotingType::qtMIME);
  std::string_view Name, Raw;
  bool Quoted = false;
  while (Reader.Next(Name, Raw, Quoted))
    for (const std::string_view Wanted : ANames)
      if (!Name.empty() && EqualNoCase(Name, Wanted)) return true;
  return false;
}

std::string ExtractHeaderParam(std::string_view AValue, std::string_view AName,
                               THeaderQuotingType AQuoting) {
  return FindHeaderParam(AValue, AName, AQuoting).value_or(std::string());
}

std::string HeaderValueType(std::string_view AValue) {
  std::string Result(ValueType(AValue));
  for (char& C : Result) C = LowerASCII(C);
  return Result;
}

}  // namespace mime
