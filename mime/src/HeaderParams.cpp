// Parameter extraction from structured header values.
#include "mime/HeaderParams.h"

#include <algorithm>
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
      : FPos(AValue.data() + std::min(AValue.find(';'), AValue.size())),
        FEnd(AValue.data() + AValue.size()),
        FToken(AQuoting == THeaderQuotingType::qtHTTP ? TOKEN_TABLE.HTTP : TOKEN_TABLE.MIME) {}

  // Reads the next parameter: its name, and its value as it stands (`AQuoted`: the text between
  // the quotes, escapes still in). A parameter without "=" yields an empty name, which matches
  // nothing. False when the list is done.
  bool Next(std::string_view& AName, std::string_view& ARaw, bool& AQuoted) {
    const char* P = FPos;
    const char* const End = FEnd;
    while (P != End && (*P == ';' || IsWhite(*P))) ++P;
    if (P == End) {
      FPos = P;
      return false;
    }
    const char* const NameStart = P;
    while (P != End && *P != '=' && *P != ';' && !IsWhite(*P)) ++P;
    AName = std::string_view(NameStart, static_cast<std::size_t>(P - NameStart));
    P = SkipWhite(P);
    ARaw = {};
    AQuoted = false;
    if (P == End || *P != '=') {
      AName = {};
    } else {
      P = SkipWhite(P + 1);
      if (P != End && *P == '"') {
        AQuoted = true;
        const char* const Start = ++P;
        for (; P != End && *P != '"'; ++P)
          if (*P == '\\' && P + 1 != End) ++P;
        ARaw = std::string_view(Start, static_cast<std::size_t>(P - Start));
        if (P != End) ++P;
      } else {
        const char* const Start = P;
        while (P != End && FToken[static_cast<unsigned char>(*P)]) ++P;
        ARaw = std::string_view(Start, static_cast<std::size_t>(P - Start));
      }
    }
    FPos = SkipRest(P);
    return true;
  }

 private:
  const char* SkipWhite(const char* P) const {
    while (P != FEnd && IsWhite(*P)) ++P;
    return P;
  }

  // Passes over whatever stands between a value and the next ";" (nothing, in a well-formed
  // value), keeping quoted strings whole so that a ";" inside one does not end the parameter.
  const char* SkipRest(const char* P) const {
    bool Quoted = false;
    for (; P != FEnd; ++P) {
      const char C = *P;
      if (Quoted && C == '\\') {
        if (++P == FEnd) break;
      } else if (C == '"') {
        Quoted = !Quoted;
      } else if (C == ';' && !Quoted) {
        break;
      }
    }
    return P;
  }

  const char* FPos;
  const char* FEnd;
  const std::array<bool, 256>& FToken;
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
