// The secrets that authorize writes: the signing keys of signed URLs (--signing-keys) and the
// bearer tokens of servers that upload (--write-tokens), each read from a file, and the store
// that holds the ones in force and swaps in a reread file whole (SIGHUP). A parsed key set or
// token set never changes, so any thread may read it; the store may be read and reloaded from
// any threads at once.
//
//   TCredentialStore Store("/etc/quarnel/signing-keys", "");
//   TCredentials Now = Store.Current();   // Now.Keys->Find("k1"), Now.Tokens == nullptr
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace QuarnelHost {

// The fewest bytes a signing key may have: as many as the MAC it makes.
inline constexpr std::size_t MIN_SIGNING_KEY_BYTES = 32;

// Whether `AKeyId` may name a signing key: 1 to 64 letters, digits and "-._~", so that it
// stands in a query as it is.
bool IsKeyId(std::string_view AKeyId);

// The keys a signed URL may name, by key id. Several at once, so that a new key can be handed
// out while URLs signed with the old one are still in use.
class TSigningKeys {
 public:
  // Reads the text of a signing-key file: one key a line, `KEY_ID HEX_KEY` (the id as
  // `IsKeyId` says, blanks between, the key in hexadecimal, at least 32 bytes); blank lines
  // and lines starting with "#" are skipped. Throws `rtl::Exception` naming `AFileName` and
  // the line for a malformed line, a short key or an id given twice, and for a text without
  // any key. No message holds a key's text.
  static TSigningKeys Parse(std::string_view AText, const std::string& AFileName);
  // `Parse` of the file `APath`; throws `rtl::Exception` also when it cannot be read.
  static TSigningKeys Load(const std::string& APath);

  // The key of `AKeyId` (its bytes), or null when no key has that id.
  const std::string* Find(std::string_view AKeyId) const;
  std::size_t Size() const { return FKeys.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> FKeys;  // id, key bytes
};

// The bearer tokens that may write, held as their SHA-256 hashes.
class TWriteTokens {
 public:
  // Reads the text of a token file: one token a line, either the token itself (its characters
  // those of an HTTP token68: letters, digits and "-._~+/", then "=" padding) or
  // `sha256:HEX`, the 64 hexadecimal digits of the SHA-256 of the token, so the file need not
  // hold the token; blank lines and lines starting with "#" are skipped. Throws
  // `rtl::Exception` naming `AFileName` and the line for a malformed line, and for a text
  // without any token. No message holds a token.
  static TWriteTokens Parse(std::string_view AText, const std::string& AFileName);
  // `Parse` of the file `APath`; throws `rtl::Exception` also when it cannot be read.
  static TWriteTokens Load(const std::string& APath);

  // Whether `AToken` is one of the tokens. The comparison runs over the hashes in constant
  // time and looks at every hash, so its duration tells nothing of the token or of which one
  // matched.
  bool Holds(std::string_view AToken) const;
  std::size_t Size() const { return FHashes.size(); }

 private:
  using THash = std::array<unsigned char, 32>;
  std::vector<THash> FHashes;
};

// The credentials in force at one moment; a kind that is off is null.
struct TCredentials {
  std::shared_ptr<const TSigningKeys> Keys;
  std::shared_ptr<const TWriteTokens> Tokens;
  // Whether writes need credentials at all: some kind is configured.
  bool WriteAuth() const { return Keys || Tokens; }
};

// The credentials the host serves with, read from their files at construction and again on
// each `Reload`. A request takes `Current` once and keeps what it got, whatever a reload does
// meanwhile.
class TCredentialStore {
 public:
  // Loads the signing keys from `AKeysPath` and the tokens from `ATokensPath`; an empty path
  // leaves that kind off for good. Throws `rtl::Exception` naming the file that cannot be read
  // or parsed.
  TCredentialStore(std::string AKeysPath, std::string ATokensPath);

  // The credentials in force now.
  TCredentials Current() const;
  // Whether writes need credentials: some kind has a file. Fixed at construction (a reload never
  // turns a kind on or off), so a request that needs nothing need not take `Current`.
  bool WriteAuth() const { return !FKeysPath.empty() || !FTokensPath.empty(); }

  // Reads both files again. A file that reads and parses replaces its kind at once; one that
  // does not leaves its kind as it was. Returns one message for each file that failed (empty
  // when both were taken), for the log; none holds a secret.
  std::vector<std::string> Reload();

 private:
  const std::string FKeysPath;
  const std::string FTokensPath;
  std::atomic<std::shared_ptr<const TSigningKeys>> FKeys;
  std::atomic<std::shared_ptr<const TWriteTokens>> FTokens;
};

}  // namespace QuarnelHost
