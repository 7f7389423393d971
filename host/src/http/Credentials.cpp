// Signing-key and token files, and the store that swaps them on reload.
#include "http/Credentials.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "rtl/SysUtils.h"

namespace QuarnelHost {

namespace {

// The bytes `AHex` spells, or false when it is not an even run of hexadecimal digits.
bool DecodeHex(std::string_view AHex, std::string& AOut) {
  // Two digits make one byte, "fa" giving 15 * 16 + 10 = 250. A bad digit further on returns false
  // with the bytes before it already in AOut, so callers use AOut only on true.
  if (AHex.empty() || AHex.size() % 2 != 0) return false;
  AOut.clear();
  AOut.reserve(AHex.size() / 2);
  for (std::size_t I = 0; I < AHex.size(); I += 2) {
    const int High = rtl::HexDigitValue(AHex[I]), Low = rtl::HexDigitValue(AHex[I + 1]);
    if (High < 0 || Low < 0) return false;
    AOut += static_cast<char>(High * 16 + Low);
  }
  return true;
}

// Only the part before the trailing "=" run is checked. For "ab==" End is 1 and "ab" is tested;
// for "=abc" End is 3, so the leading "=" is tested too and refused. Text that is empty or all "="
// has no End and fails.
bool IsToken68(std::string_view AText) {
  const std::size_t End = AText.find_last_not_of('=');
  if (End == std::string_view::npos) return false;
  return std::all_of(
      AText.begin(), AText.begin() + static_cast<std::ptrdiff_t>(End) + 1, [](char C) {
        return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') ||
               std::string_view("-._~+/").find(C) != std::string_view::npos;
      });
}

// Calls `ALine` with each line of `AText` that says something, trimmed, and its number.
template <class TLine>
void ForEachEntry(std::string_view AText, TLine&& ALine) {
  // Skipped lines count as well, so the number in a message matches the line in the file.
  std::size_t Number = 0;
  while (!AText.empty()) {
    const std::size_t End = AText.find('\n');
    // On a last line without a newline End is npos, and substr then takes all that is left. The
    // view points into AText, so a callback copies what it wants to keep.
    const std::string_view Line = rtl::TrimView(AText.substr(0, End));
    ++Number;
    if (!Line.empty() && Line.front() != '#') ALine(Line, Number);
    if (End == std::string_view::npos) break;
    AText.remove_prefix(End + 1);
  }
}

// "<what> file 'NAME', line N: ".
std::string Where(const char* AWhat, const std::string& AFileName, std::size_t ALine) {
  return std::string(AWhat) + " file '" + AFileName + "', line " + std::to_string(ALine) + ": ";
}

std::string ReadWhole(const std::string& APath, const char* AWhat) {
  std::ifstream In(APath, std::ios::binary);
  std::ostringstream Content;
  // An empty file sets the fail bit on Content, not on In, so it is returned as empty text and the
  // parser reports that it holds no entry. The check below therefore catches a file that did not
  // open.
  if (In) Content << In.rdbuf();
  if (!In)
    throw rtl::Exception("cannot read the " + std::string(AWhat) + " file '" + APath +
                         "': " + rtl::SysErrorMessage(errno));
  return Content.str();
}

// Null stands for a kind that is switched off, and only an empty path gives it. A file that fails
// to load throws instead, so a broken file cannot pass for a kind that is off.
template <class T>
std::shared_ptr<const T> LoadOrNull(const std::string& APath) {
  return APath.empty() ? nullptr : std::make_shared<const T>(T::Load(APath));
}

}  // namespace

bool IsKeyId(std::string_view AKeyId) {
  return !AKeyId.empty() && AKeyId.size() <= 64 &&
         std::all_of(AKeyId.begin(), AKeyId.end(), [](char C) {
           return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') ||
                  C == '-' || C == '.' || C == '_' || C == '~';
         });
}

// Each line passes its checks before it is stored, and the first bad line throws, so a caller gets
// the whole set or none. Messages name the id once it has proved well formed, but never the key
// text.
TSigningKeys TSigningKeys::Parse(std::string_view AText, const std::string& AFileName) {
  TSigningKeys Keys;
  ForEachEntry(AText, [&](std::string_view ALine, std::size_t ANumber) {
    const std::size_t Blank = ALine.find_first_of(" \t");
    const std::string_view Id = ALine.substr(0, Blank);
    // All after the first blank counts as the key, so "k1 HEX extra" fails in DecodeHex on the
    // inner blank. A line with an id alone leaves Hex empty and fails there too.
    const std::string_view Hex =
        Blank == std::string_view::npos ? std::string_view() : rtl::TrimView(ALine.substr(Blank));
    const std::string At = Where("signing-key", AFileName, ANumber);
    // This message does not quote the text it refuses, since a line holding just a key would have
    // that key in the place of the id.
    if (!IsKeyId(Id))
      throw rtl::Exception(At +
                           "expected KEY_ID HEX_KEY, the id of 1 to 64 letters, digits and -._~");
    std::string Key;
    if (!DecodeHex(Hex, Key))
      throw rtl::Exception(At + "the key of '" + std::string(Id) +
                           "' is not an even number of hexadecimal digits");
    // The limit counts decoded bytes: 62 digits make 31 bytes and are refused, 64 make 32 and
    // pass.
    if (Key.size() < MIN_SIGNING_KEY_BYTES)
      throw rtl::Exception(At + "the key of '" + std::string(Id) + "' has " +
                           std::to_string(Key.size()) + " bytes; a key needs at least " +
                           std::to_string(MIN_SIGNING_KEY_BYTES));
    if (Keys.Find(Id))
      throw rtl::Exception(At + "the key id '" + std::string(Id) + "' is given twice");
    Keys.FKeys.emplace_back(std::string(Id), std::move(Key));
  });
  if (Keys.FKeys.empty()) throw rtl::Exception("signing-key file '" + AFileName + "' holds no key");
  return Keys;
}

TSigningKeys TSigningKeys::Load(const std::string& APath) {
  return Parse(ReadWhole(APath, "signing-key"), APath);
}

// Ids are compared exactly, case included. The pointer leads into this set, so a caller must hold
// on to the set, through its TCredentials, for as long as it uses the key.
const std::string* TSigningKeys::Find(std::string_view AKeyId) const {
  for (const auto& [Id, Key] : FKeys)
    if (Id == AKeyId) return &Key;
  return nullptr;
}

namespace {

std::array<unsigned char, 32> Sha256(std::string_view AText) {
  std::array<unsigned char, 32> Hash{};
  unsigned Length = 0;
  if (EVP_Digest(AText.data(), AText.size(), Hash.data(), &Length, EVP_sha256(), nullptr) != 1 ||
      Length != Hash.size())
    throw rtl::Exception("SHA-256 is not available from libcrypto");
  return Hash;
}

// Stores what `APath` holds now in `ASlot`, or adds to `AProblems` why it cannot and leaves
// `ASlot` as it was.
template <class T>
void Replace(const std::string& APath, std::atomic<std::shared_ptr<const T>>& ASlot,
             std::vector<std::string>& AProblems) {
  if (APath.empty()) return;
  try {
    // The new set is read and parsed in full before the store, so a throw leaves the slot
    // untouched. The old set lives on until the last request holding it lets go.
    ASlot.store(LoadOrNull<T>(APath));
  } catch (const std::exception& E) {
    AProblems.push_back(std::string(E.what()) + "; the ones read before stay in force");
  }
}

}  // namespace

TWriteTokens TWriteTokens::Parse(std::string_view AText, const std::string& AFileName) {
  static constexpr std::string_view HASHED = "sha256:";
  TWriteTokens Tokens;
  ForEachEntry(AText, [&](std::string_view ALine, std::size_t ANumber) {
    // The prefix matches in any case. A plain token cannot be taken for a hash line, because ":"
    // is not a token68 character.
    if (rtl::StartsText(ALine, HASHED)) {
      std::string Hash;
      if (!DecodeHex(ALine.substr(HASHED.size()), Hash) || Hash.size() != 32)
        throw rtl::Exception(Where("token", AFileName, ANumber) +
                             "sha256: must be followed by 64 hexadecimal digits");
      THash& Into = Tokens.FHashes.emplace_back();
      std::copy(Hash.begin(), Hash.end(), Into.begin());
    } else if (IsToken68(ALine)) {
      // Plain tokens are hashed at once, so Holds has one kind of entry to compare and the set
      // keeps no token text.
      Tokens.FHashes.push_back(Sha256(ALine));
    } else {
      throw rtl::Exception(Where("token", AFileName, ANumber) +
                           "expected a token (letters, digits and -._~+/, then = padding) or "
                           "sha256:HEX");
    }
  });
  if (Tokens.FHashes.empty()) throw rtl::Exception("token file '" + AFileName + "' holds no token");
  return Tokens;
}

TWriteTokens TWriteTokens::Load(const std::string& APath) {
  return Parse(ReadWhole(APath, "token"), APath);
}

// The presented text is hashed first, which gives both sides 32 bytes whatever its length. A
// client that sends a stored hash gets the hash of that hash, which does not match.
bool TWriteTokens::Holds(std::string_view AToken) const {
  const THash Presented = Sha256(AToken);
  int Matches = 0;
  for (const THash& Hash : FHashes)
    Matches |= CRYPTO_memcmp(Hash.data(), Presented.data(), Hash.size()) == 0;
  return Matches != 0;
}

// Members are initialized in the order the class declares them, so the paths must stay declared
// ahead of the slots. The loads read the members because the parameters have been moved from by
// then.
TCredentialStore::TCredentialStore(std::string AKeysPath, std::string ATokensPath)
    : FKeysPath(std::move(AKeysPath)),
      FTokensPath(std::move(ATokensPath)),
      FKeys(LoadOrNull<TSigningKeys>(FKeysPath)),
      FTokens(LoadOrNull<TWriteTokens>(FTokensPath)) {}

TCredentials TCredentialStore::Current() const { return {FKeys.load(), FTokens.load()}; }

// The kinds are handled one after the other and a failure in one does not stop the other, so the
// result holds zero, one or two messages, the one about keys first.
std::vector<std::string> TCredentialStore::Reload() {
  std::vector<std::string> Problems;
  Replace(FKeysPath, FKeys, Problems);
  Replace(FTokensPath, FTokens, Problems);
  return Problems;
}

}  // namespace QuarnelHost
