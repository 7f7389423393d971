// Parameter extraction from structured header values.
#include "mime/HeaderParams.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "HeaderText.h"

namespace mime {

namespace {

// What the reader looks for in a byte: one table lookup per byte instead of a chain of compares.
enum : std::uint8_t { CK_WHITE = 1, CK_SEMICOLON = 2, CK_EQUALS = 4 };

// Which bytes may stand in a token, per quoting mode, and the kinds of the other bytes.
struct TTokenTable {
  std::array<bool, 256> HTTP{};
  std::array<bool, 256> MIME{};
  std::array<std::uint8_t, 256> Kind{};

  constexpr TTokenTable() {
    Kind[' '] = Kind['\t'] = CK_WHITE;
    Kind[';'] = CK_SEMICOLON;
    Kind['='] = CK_EQUALS;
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

bool Is(char C, std::uint8_t AKinds) {
  return (TOKEN_TABLE.Kind[static_cast<unsigned char>(C)] & AKinds) != 0;
}

// Reads the parameter list of a header value one parameter at a time, without copying.
class TParamReader {
 public:
  TParamReader(std::string_view AValue, THeaderQuotingType AQuoting)
      : FBegin(AValue.data()),
        FEnd(AValue.data() + AValue.size()),
        FToken(AQuoting == THeaderQuotingType::qtHTTP ? TOKEN_TABLE.HTTP : TOKEN_TABLE.MIME) {
    // The type before the first ";" is short: passed over in place, not with a library call.
    FPos = FBegin + FindEither(FBegin, 0, AValue.size(), ';', ';');
  }

  // Whether the last quoted value read holds a backslash, and so needs unescaping.
  bool Escaped() const { return FEscaped; }

  // Reads the next parameter: its name, and its value as it stands (`AQuoted`: the text between
  // the quotes, escapes still in). A parameter without "=" yields an empty name, which matches
  // nothing. False when the list is done.
  bool Next(std::string_view& AName, std::string_view& ARaw, bool& AQuoted) {
    const char* P = FPos;
    const char* const End = FEnd;
    while (P != End && Is(*P, CK_SEMICOLON | CK_WHITE)) ++P;
    if (P == End) {
      FPos = P;
      return false;
    }
    const char* const NameStart = P;
    while (P != End && !Is(*P, CK_EQUALS | CK_SEMICOLON | CK_WHITE)) ++P;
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
        FEscaped = false;
        const char* const Start = ++P;
        for (;;) {
          P = FBegin + FindEither(FBegin, static_cast<std::size_t>(P - FBegin),
                                  static_cast<std::size_t>(End - FBegin), '"', '\\');
          if (P == End || *P == '"') break;
          FEscaped = true;
          if (++P == End) break;
          ++P;
        }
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
    while (P != FEnd && Is(*P, CK_WHITE)) ++P;
    return P;
  }

  // Passes over whatever stands between a value and the next ";" (nothing, in a well-formed
  // value), keeping quoted strings whole so that a ";" inside one does not end the parameter.
  const char* SkipRest(const char* P) const {
    if (P == FEnd || *P == ';') return P;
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

  const char* FBegin;
  const char* FPos;
  const char* FEnd;
  const std::array<bool, 256>& FToken;
  bool FEscaped = false;
};

// `ARaw`, a quoted string's text that holds a backslash, with its escapes undone.
std::string Unquote(std::string_view ARaw) {
  std::size_t Escape = ARaw.find('\\');
  std::string Result;
  Result.reserve(ARaw.size());
  while (Escape != std::string_view::npos) {
    Result.append(ARaw.substr(0, Escape));
    // The escaped character stands as it is, and is never itself an escape.
    if (Escape + 1 == ARaw.size()) {
      ARaw.remove_prefix(Escape);
      break;
    }
    Result += ARaw[Escape + 1];
    ARaw.remove_prefix(Escape + 2);
    Escape = ARaw.find('\\');
  }
  Result.append(ARaw);
  return Result;
}

// Whether "filename", in any letter case, stands anywhere in `AValue`.
bool MentionsFileName(std::string_view AValue) {
  // Letter case is folded by setting bit 5 of each byte (which maps no byte but the two cases of a
  // letter onto a lower-case letter). Eight bytes at a time, the offsets holding an "f" are found
  // at once; only those are compared with the whole name, one word compare each.
  constexpr std::size_t SIZE = 8;
  constexpr std::uint64_t ONES = 0x0101010101010101u;
  constexpr std::uint64_t FOLD = 0x20 * ONES;
  std::uint64_t Wanted = 0;
  std::memcpy(&Wanted, "filename", SIZE);
  const char* const Data = AValue.data();
  for (std::size_t Block = 0; Block + SIZE <= AValue.size(); Block += SIZE) {
    std::uint64_t Word = 0;
    std::memcpy(&Word, Data + Block, SIZE);
    // Byte I of the text in bits 8I to 8I + 7.
    if constexpr (std::endian::native == std::endian::big) Word = __builtin_bswap64(Word);
    const std::uint64_t Other = (Word | FOLD) ^ ('f' * ONES);
    // The top bit of every byte that is an "f" (and perhaps of some after one, which the word
    // compare then turns down).
    for (std::uint64_t Hits = (Other - ONES) & ~Other & (0x80 * ONES); Hits != 0;
         Hits &= Hits - 1) {
      const std::size_t At = Block + static_cast<std::size_t>(std::countr_zero(Hits) / 8);
      if (At + SIZE > AValue.size()) break;
      std::uint64_t Candidate = 0;
      std::memcpy(&Candidate, Data + At, SIZE);
      if ((Candidate | FOLD) == Wanted) return true;
    }
  }
  return false;
}

// The value of a parameter as it stands in the header value, and whether it is a quoted string
// that holds escapes.
struct TRawParam {
  std::string_view Raw;
  bool Escaped = false;

  // The value unquoted and unescaped. Most quoted values hold no escape: one copy.
  std::string Value() const { return Escaped ? Unquote(Raw) : std::string(Raw); }
};

// Looks up the parameter `AName` as `FindHeaderParam` does; no value when it is absent.
std::optional<TRawParam> FindRawParam(std::string_view AValue, std::string_view AName,
                                      THeaderQuotingType AQuoting) {
  TParamReader Reader(AValue, AQuoting);
  std::string_view Name, Raw;
  bool Quoted = false;
  while (Reader.Next(Name, Raw, Quoted))
    if (!Name.empty() && rtl::SameText(Name, AName))
      return TRawParam{Raw, Quoted && Reader.Escaped()};
  return std::nullopt;
}

}  // namespace

std::optional<std::string> FindHeaderParam(std::string_view AValue, std::string_view AName,
                                           THeaderQuotingType AQuoting) {
  const std::optional<TRawParam> Param = FindRawParam(AValue, AName, AQuoting);
  if (!Param) return std::nullopt;
  return Param->Value();
}

bool HasFileNameParam(std::string_view AValue) {
  constexpr std::string_view FILE_NAME = "filename";
  // The parameter can only stand where its name does, and most values name no file: a quick
  // look for the name settles those before the parameters are read.
  if (!MentionsFileName(AValue)) return false;
  TParamReader Reader(AValue, THeaderQuotingType::qtMIME);
  std::string_view Name, Raw;
  bool Quoted = false;
  while (Reader.Next(Name, Raw, Quoted))
    if (rtl::SameText(Name, FILE_NAME) || rtl::SameText(Name, "filename*")) return true;
  return false;
}

std::string ExtractHeaderParam(std::string_view AValue, std::string_view AName,
                               THeaderQuotingType AQuoting) {
  return FindHeaderParam(AValue, AName, AQuoting).value_or(std::string());
}

std::string HeaderValueType(std::string_view AValue) {
  std::string Result(ValueType(AValue));
  for (char& C : Result) C = rtl::LowerCaseChar(C);
  return Result;
}

}  // namespace mime
