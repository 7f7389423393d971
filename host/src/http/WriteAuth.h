// Who may do what, decided from a request's head before any body byte is read: with signing
// keys or write tokens configured, a request that may change the store needs a valid signature
// for its method and path, or a token; with --read-auth signed, so does a photo read. The
// answer is "go on" (with the body limit a signed URL sets) or one of the refusals below, each
// a row of the refusal table. Plain functions; any thread.
//
//   TAuthDecision D = Authorize({}, Store.Current(), {"POST", Target, Authorization, Length},
//                               std::time(nullptr));
//   if (D.Refusal != TAuthRefusal::None) ... RefusalAnswer(RefusalOf(std::move(D)))
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/Credentials.h"
#include "http/Refusals.h"

namespace QuarnelHost {

// What the host asks beyond the credentials in force.
struct TAuthPolicy {
  // --read-auth signed: photo reads (GET, HEAD) need a signature for GET, or a token. Only
  // meaningful with signing keys.
  bool ReadSigned = false;
};

// What a request needs to go on.
enum class TAuthNeed {
  Nothing,
  Read,   // a signature for GET (HEAD goes with it), or a token
  Write,  // a signature for the request's method, or a token
};

// The need of a request with `AMethod`. Only routes of a module need anything (`AModuleRoute`;
// the host's own, such as /health, stay open), and only while writes need credentials
// (`AWriteAuth`, as `TCredentialStore::WriteAuth` tells without taking the credentials): every
// method but GET, HEAD and OPTIONS then needs write credentials (a preflight carries none), and
// GET and HEAD need read credentials under `APolicy.ReadSigned`.
TAuthNeed NeedOf(const TAuthPolicy& APolicy, bool AWriteAuth, std::string_view AMethod,
                 bool AModuleRoute);

// The head of a request, as far as authorization reads it.
struct TAuthRequest {
  std::string_view Method;
  std::string_view Target;
  std::string_view Authorization;              // the field's value; empty when absent
  std::optional<std::uint64_t> ContentLength;  // none for a chunked body or none at all
  bool ModuleRoute = true;                     // false for the host's own routes
};

enum class TAuthRefusal {
  None,           // the request goes on
  NoCredentials,  // 401, with WWW-Authenticate: Bearer
  Forbidden,      // 403: a wrong signature or token, another method or path, an unknown key
  Expired,        // 403: a genuine signed URL past its exp
  OverMax,        // 413: a body longer than the signed URL's max
};

struct TAuthDecision {
  TAuthRefusal Refusal = TAuthRefusal::None;
  std::string Description;  // for a refusal; never holds a token or a signature
  // For a request that goes on with a signed URL's max: the body may be no longer, which a
  // chunked body is held to as it arrives (`OverMaxDescription`).
  std::optional<std::uint64_t> BodyLimit;
};

// Decides `ARequest` at `ANow` (seconds since the epoch). A request that needs something goes
// on when its bearer token is held or its signature is valid (a token sets no body limit);
// otherwise it is refused with `NoCredentials` when it presents neither (an Authorization of
// another scheme presents nothing), `Expired` when its signed URL is genuine but past its exp,
// else `Forbidden`. A Content-Length over a valid signature's max is `OverMax`.
TAuthDecision Authorize(const TAuthPolicy& APolicy, const TCredentials& ACredentials,
                        const TAuthRequest& ARequest, std::int64_t ANow);

// The description of the 413 for a body longer than `AMaxBytes`, the signed URL's max.
std::string OverMaxDescription(std::uint64_t AMaxBytes);

// The refusal, from the refusal table, of a decision that refuses (`Refusal` is not `None`):
// `NoCredentials` is `Unauthorized` (401, with WWW-Authenticate: Bearer), `Forbidden` and
// `Expired` are `Forbidden` (403), `OverMax` is `BodyTooLarge` (413), each with the decision's
// description.
TRefusal RefusalOf(TAuthDecision ADecision);

}  // namespace QuarnelHost
