// Signed URLs: a request carries `?exp=UNIX&max=BYTES&kid=KEY_ID&sig=SIG` in its query, where
// SIG is the base64url text (no padding) of HMAC-SHA256, under the key KEY_ID, over
// "QSIG1\n<METHOD>\n<decoded path>\n<exp>\n<max>\n<kid>" (<max> empty when absent). The text
// is built from the parsed fields alone, never from the target with text removed; other query
// parameters take no part. Also the minting of such a URL and the target as the access log
// shows it. Plain functions of their arguments; any thread.
//
//   SignUrl("http://h/images/cat/photo", "POST", 1767225600, 1048576, "k1", Key)
//     // "http://h/images/cat/photo?exp=1767225600&max=1048576&kid=k1&sig=..."
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/Credentials.h"

namespace QuarnelHost {

// The signature fields of a request's query. Each field counts only under its exact name, and
// its value is taken as it stands: every valid value is made of characters a query carries
// unescaped.
struct TSignedQuery {
  bool Signed = false;  // the query has a `sig` field
  // Why the fields cannot be checked (a field given twice, a number that does not parse, a
  // field missing beside `sig`); empty when they can. Never holds a field's value.
  std::string Problem;
  std::int64_t Expires = 0;
  std::optional<std::uint64_t> MaxBytes;
  std::string KeyId;
  std::string Signature;
};

// Reads the signature fields of `ATarget` (origin form "/p?q", or absolute form).
TSignedQuery ParseSignedQuery(std::string_view ATarget);

// The path of `ATarget` with its percent-escapes decoded, as it is signed; nullopt when an
// escape is invalid or encodes "/", which would make two paths sign alike.
std::optional<std::string> SignedPath(std::string_view ATarget);

// "QSIG1\n<AMethod>\n<APath>\n<AExpires>\n<AMaxBytes or nothing>\n<AKeyId>".
std::string SignedText(std::string_view AMethod, std::string_view APath, std::int64_t AExpires,
                       std::optional<std::uint64_t> AMaxBytes, std::string_view AKeyId);

// The base64url text, without padding, of the HMAC-SHA256 of `AText` under `AKey`. Throws
// `rtl::Exception` when libcrypto cannot compute it.
std::string SignText(std::string_view AKey, std::string_view AText);

// `ABytes` in base64url, without padding.
std::string Base64Url(std::string_view ABytes);

// What the signature of a request shows.
enum class TSignatureVerdict {
  Absent,      // no `sig` field
  Valid,       // made with a known key for this method and path, not yet expired
  Malformed,   // the fields cannot be checked (`TSignedQuery::Problem`)
  UnknownKey,  // `kid` names no key in force
  Mismatch,    // another method, path, field or key made it
  Expired,     // genuine, but `exp` has passed
};

struct TSignatureCheck {
  TSignatureVerdict Verdict = TSignatureVerdict::Absent;
  std::string Problem;                    // for Malformed
  std::optional<std::uint64_t> MaxBytes;  // for Valid: the body the URL allows
};

// Checks the signature of a request with `AMethod` ("HEAD" is checked as "GET") and `ATarget`
// against `AKeys` at `ANow` (seconds since the epoch). The MACs are compared in constant time;
// expiry is judged only for a genuine signature, and a URL is good through the second `exp`.
TSignatureCheck CheckSignature(const TSigningKeys& AKeys, std::string_view AMethod,
                               std::string_view ATarget, std::int64_t ANow);

// `AUrl` (absolute, or a path) with `exp`, `max` (when given), `kid` and `sig` appended to its
// query, signed with `AKey` for `AMethod`. Throws `rtl::Exception` when the URL has a fragment,
// carries a signature field already, or has a path that `SignedPath` refuses.
std::string SignUrl(std::string_view AUrl, std::string_view AMethod, std::int64_t AExpires,
                    std::optional<std::uint64_t> AMaxBytes, std::string_view AKeyId,
                    std::string_view AKey);

// `ATarget` with the value of every `sig` field replaced by "-", for the access log.
std::string LogTarget(std::string_view ATarget);

}  // namespace QuarnelHost
