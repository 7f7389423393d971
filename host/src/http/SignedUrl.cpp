// Signed URLs: query fields, signed text, HMAC, minting and the logged target.
#include "http/SignedUrl.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "rtl/SysUtils.h"

namespace QuarnelHost {

namespace {

// First line of every signed text, so changing it makes URLs minted before fail as Mismatch.
constexpr std::string_view SCHEME_VERSION = "QSIG1";

// A target cut where the router cuts it: the path, and the query between "?" and "#".
struct TTargetParts {
  std::string_view Path;
  std::string_view Query;
  bool HasQuery = false;
  bool HasFragment = false;
};

TTargetParts SplitTarget(std::string_view ATarget) {
  TTargetParts Parts;
  for (std::string_view Scheme : {"http://", "https://"}) {
    if (rtl::StartsText(ATarget, Scheme)) {
      const std::size_t PathStart = ATarget.find('/', Scheme.size());
      ATarget =
          PathStart == std::string_view::npos ? std::string_view() : ATarget.substr(PathStart);
      break;
    }
  }
  // The fragment goes first, so nothing behind `#` is taken for a parameter: `/p?sig=abc#sig=x`
  // has one `sig`.
  const std::size_t Fragment = ATarget.find('#');
  Parts.HasFragment = Fragment != std::string_view::npos;
  ATarget = ATarget.substr(0, Fragment);
  const std::size_t Query = ATarget.find('?');
  Parts.Path = ATarget.substr(0, Query);
  if (Query != std::string_view::npos) {
    Parts.HasQuery = true;
    Parts.Query = ATarget.substr(Query + 1);
  }
  return Parts;
}

// Calls `AParam` with the name and value of each "&"-separated parameter of `AQuery` (the value
// empty without "="); empty parameters are skipped.
template <class TParam>
void ForEachParam(std::string_view AQuery, TParam&& AParam) {
  // Cuts one parameter per round. `a=1&&b` calls `AParam` with (a, 1) and (b, empty); a trailing
  // `&` leaves an empty rest, which ends the loop. The first `=` splits, so later ones belong to
  // the value.
  while (!AQuery.empty()) {
    const std::size_t End = AQuery.find('&');
    const std::string_view Param = AQuery.substr(0, End);
    if (!Param.empty()) {
      const std::size_t Equals = Param.find('=');
      AParam(Param.substr(0, Equals),
             Equals == std::string_view::npos ? std::string_view() : Param.substr(Equals + 1));
    }
    if (End == std::string_view::npos) return;
    AQuery.remove_prefix(End + 1);
  }
}

// The four fields by name, in the order they are signed.
constexpr std::array<std::string_view, 4> FIELDS = {"exp", "max", "kid", "sig"};

// Compares exactly, without decoding: `SIG` and `%73ig` both give -1 and count as unknown
// parameters.
int FieldIndex(std::string_view AName) {
  const auto* Found = std::find(FIELDS.begin(), FIELDS.end(), AName);
  return Found == FIELDS.end() ? -1 : static_cast<int>(Found - FIELDS.begin());
}

// A whole decimal number, digits only.
template <class T>
std::optional<T> ParseDecimal(std::string_view AText) {
  T Value{};
  // The first character is checked because `from_chars` would accept a minus sign for a signed
  // type.
  if (AText.empty() || AText.front() < '0' || AText.front() > '9') return std::nullopt;
  const auto [End, Error] = std::from_chars(AText.data(), AText.data() + AText.size(), Value);
  // `End` catches trailing text, as in `1e3`, and `Error` a number too large for `T`. Leading
  // zeros are fine: `0010` is 10.
  if (Error != std::errc() || End != AText.data() + AText.size()) return std::nullopt;
  return Value;
}

bool IsMethodText(std::string_view AMethod) {
  return !AMethod.empty() &&
         std::all_of(AMethod.begin(), AMethod.end(), [](char C) { return C >= 'A' && C <= 'Z'; });
}

}  // namespace

TSignedQuery ParseSignedQuery(std::string_view ATarget) {
  TSignedQuery Query;
  // An optional tells a field given empty from one not given: `sig=` makes the query signed, with
  // a signature that cannot match.
  std::array<std::optional<std::string_view>, FIELDS.size()> Values;
  ForEachParam(SplitTarget(ATarget).Query, [&](std::string_view AName, std::string_view AValue) {
    const int Index = FieldIndex(AName);
    if (Index < 0) return;
    auto& Value = Values[static_cast<std::size_t>(Index)];
    if (Value && Query.Problem.empty())
      Query.Problem = "the query gives " + std::string(AName) + " more than once";
    Value = AValue;
  });
  // Binds by position, so these names must keep the order of `FIELDS`.
  const auto& [Exp, Max, Kid, Sig] = Values;
  Query.Signed = Sig.has_value();
  // A query without `sig` returns here even with a repeated `exp`, so callers must look at
  // `Signed` before `Problem`.
  if (!Query.Signed || !Query.Problem.empty()) return Query;
  if (!Exp || !Kid) {
    Query.Problem = "a signed URL needs exp and kid beside sig";
    return Query;
  }
  const auto Expires = ParseDecimal<std::int64_t>(*Exp);
  if (!Expires) {
    Query.Problem = "exp is not a whole number of seconds";
    return Query;
  }
  Query.Expires = *Expires;
  if (Max) {
    Query.MaxBytes = ParseDecimal<std::uint64_t>(*Max);
    if (!Query.MaxBytes) {
      Query.Problem = "max is not a whole number of bytes";
      return Query;
    }
  }
  if (!IsKeyId(*Kid)) {
    Query.Problem = "kid is not a key id";
    return Query;
  }
  Query.KeyId = *Kid;
  Query.Signature = *Sig;
  return Query;
}

std::optional<std::string> SignedPath(std::string_view ATarget) {
  std::string_view Path = SplitTarget(ATarget).Path;
  if (Path.empty()) Path = "/";
  std::string Decoded;
  Decoded.reserve(Path.size());
  // Decodes once: after `%63` (6 * 16 + 3 = 99, the letter `c`) the index moves past both digits,
  // so the result is not scanned again and `%2563` comes out as `%63`.
  for (std::size_t I = 0; I < Path.size(); ++I) {
    if (Path[I] != '%') {
      Decoded += Path[I];
      continue;
    }
    const int High = I + 1 < Path.size() ? rtl::HexDigitValue(Path[I + 1]) : -1;
    const int Low = I + 2 < Path.size() ? rtl::HexDigitValue(Path[I + 2]) : -1;
    if (High < 0 || Low < 0) return std::nullopt;
    const char Byte = static_cast<char>(High * 16 + Low);
    if (Byte == '/') return std::nullopt;
    Decoded += Byte;
    I += 2;
  }
  return Decoded;
}

std::string SignedText(std::string_view AMethod, std::string_view APath, std::int64_t AExpires,
                       std::optional<std::uint64_t> AMaxBytes, std::string_view AKeyId) {
  std::string Text;
  // The 48 covers five line breaks and two numbers of up to 20 characters each, 45 in all.
  Text.reserve(SCHEME_VERSION.size() + AMethod.size() + APath.size() + AKeyId.size() + 48);
  Text.append(SCHEME_VERSION).append("\n").append(AMethod).append("\n").append(APath);
  Text.append("\n").append(std::to_string(AExpires)).append("\n");
  // The line stays, empty, when there is no limit, so adding or removing `max` in a URL changes
  // the text.
  if (AMaxBytes) Text.append(std::to_string(*AMaxBytes));
  return Text.append("\n").append(AKeyId);
}

std::string Base64Url(std::string_view ABytes) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string Text;
  // Four characters for three bytes, rounded up: 32 bytes give 130 / 3 = 43.
  Text.reserve((ABytes.size() * 4 + 2) / 3);
  std::uint32_t Bits = 0;
  int Count = 0;
  for (const char C : ABytes) {
    // The cast keeps bytes above 0x7F from being sign-extended over the bits already held. At most
    // 12 bits are pending after this step; older ones drift upward and are masked off below.
    Bits = (Bits << 8) | static_cast<unsigned char>(C);
    Count += 8;
    while (Count >= 6) {
      Count -= 6;
      Text += ALPHABET[(Bits >> Count) & 0x3F];
    }
  }
  // Left-over bits are filled with zeros on the right: `f` is 01100110, whose first six bits give
  // `Z`, and the remaining 10 becomes 100000, which is `g`.
  if (Count > 0) Text += ALPHABET[(Bits << (6 - Count)) & 0x3F];
  return Text;
}

std::string SignText(std::string_view AKey, std::string_view AText) {
  unsigned char Mac[EVP_MAX_MD_SIZE];
  unsigned Length = 0;
  if (!HMAC(EVP_sha256(), AKey.data(), static_cast<int>(AKey.size()),
            reinterpret_cast<const unsigned char*>(AText.data()), AText.size(), Mac, &Length))
    throw rtl::Exception("HMAC-SHA256 is not available from libcrypto");
  return Base64Url({reinterpret_cast<const char*>(Mac), Length});
}

TSignatureCheck CheckSignature(const TSigningKeys& AKeys, std::string_view AMethod,
                               std::string_view ATarget, std::int64_t ANow) {
  TSignatureCheck Check;
  TSignedQuery Query = ParseSignedQuery(ATarget);
  if (!Query.Signed) return Check;
  Check.Verdict = TSignatureVerdict::Malformed;
  if (!Query.Problem.empty()) {
    Check.Problem = std::move(Query.Problem);
    return Check;
  }
  const std::optional<std::string> Path = SignedPath(ATarget);
  if (!Path) {
    Check.Problem = "the path holds an invalid percent-escape or an escaped \"/\"";
    return Check;
  }
  const std::string* Key = AKeys.Find(Query.KeyId);
  if (!Key) {
    Check.Verdict = TSignatureVerdict::UnknownKey;
    return Check;
  }
  // A HEAD reads what the GET reads, so a URL signed for GET admits it.
  const std::string_view Method = AMethod == "HEAD" ? "GET" : AMethod;
  // Built from the parsed numbers, so `exp=001767225600` gives the same text as `exp=1767225600`.
  const std::string Expected =
      SignText(*Key, SignedText(Method, *Path, Query.Expires, Query.MaxBytes, Query.KeyId));
  // The sizes must be equal first: `CRYPTO_memcmp` reads the full length from both sides and would
  // run past the end of a shorter signature.
  if (Query.Signature.size() != Expected.size() ||
      CRYPTO_memcmp(Query.Signature.data(), Expected.data(), Expected.size()) != 0) {
    Check.Verdict = TSignatureVerdict::Mismatch;
    return Check;
  }
  // Comes after the comparison, so a URL both altered and expired reports Mismatch.
  if (ANow > Query.Expires) {
    Check.Verdict = TSignatureVerdict::Expired;
    return Check;
  }
  Check.Verdict = TSignatureVerdict::Valid;
  Check.MaxBytes = Query.MaxBytes;
  return Check;
}

std::string SignUrl(std::string_view AUrl, std::string_view AMethod, std::int64_t AExpires,
                    std::optional<std::uint64_t> AMaxBytes, std::string_view AKeyId,
                    std::string_view AKey) {
  const TTargetParts Parts = SplitTarget(AUrl);
  if (Parts.HasFragment) throw rtl::Exception("a URL to sign must not have a fragment (#...)");
  // A field already there would become a repeat once the new ones are appended, and
  // `ParseSignedQuery` refuses repeats.
  ForEachParam(Parts.Query, [](std::string_view AName, std::string_view) {
    if (FieldIndex(AName) >= 0)
      throw rtl::Exception("the URL to sign has a " + std::string(AName) + " parameter already");
  });
  const std::optional<std::string> Path = SignedPath(AUrl);
  if (!Path)
    throw rtl::Exception(
        "the URL's path holds an invalid percent-escape or an escaped \"/\", which cannot be "
        "signed");
  if (!IsMethodText(AMethod)) throw rtl::Exception("the method to sign must be in capitals");
  if (!IsKeyId(AKeyId)) throw rtl::Exception("a key id is 1 to 64 letters, digits and -._~");
  std::string Url(AUrl);
  // Adds one separator at most: `/p` gets `?`, `/p?w=1` gets `&`, while `/p?` and `/p?w=1&` need
  // none.
  if (!Parts.HasQuery)
    Url += '?';
  else if (!Parts.Query.empty() && Parts.Query.back() != '&')
    Url += '&';
  Url.append("exp=").append(std::to_string(AExpires));
  if (AMaxBytes) Url.append("&max=").append(std::to_string(*AMaxBytes));
  Url.append("&kid=").append(AKeyId);
  Url.append("&sig=").append(
      SignText(AKey, SignedText(AMethod, *Path, AExpires, AMaxBytes, AKeyId)));
  return Url;
}

std::string LogTarget(std::string_view ATarget) {
  const std::size_t Query = ATarget.find('?');
  if (Query == std::string_view::npos || ATarget.find("sig", Query) == std::string_view::npos)
    return std::string(ATarget);
  const std::size_t End = std::min(ATarget.find('#', Query), ATarget.size());
  std::string Logged(ATarget.substr(0, Query + 1));
  // Every byte but a signature's stays as it came, so the line shows the target as sent.
  for (std::size_t At = Query + 1; At <= End;) {
    // After a trailing `&` the loop runs once more with an empty parameter, and it stops when `At`
    // is `End` + 1. Empty parameters keep their `&`, so `a=1&&sig=x` becomes `a=1&&sig=-`.
    const std::size_t Next = std::min(ATarget.find('&', At), End);
    const std::string_view Param = ATarget.substr(At, Next - At);
    // Four characters must match, so `signature=1`, `xsig=2` and a bare `sig` stay.
    Logged.append(Param.substr(0, 4) == "sig=" ? std::string_view("sig=-") : Param);
    if (Next < End) Logged += '&';
    At = Next + 1;
  }
  return Logged.append(ATarget.substr(End));
}

}  // namespace QuarnelHost
