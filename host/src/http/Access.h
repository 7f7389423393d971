// Who may send a request, decided from its head once its route is known and before any byte of
// its body is read: the Host names the host answers to (--allowed-hosts, against DNS
// rebinding), the page origins that may change the store (--cors-origin, against cross-site
// forms), and the credentials a module route asks for (WriteAuth.h). Plain functions of the
// request record and a policy fixed before serving starts; any thread.
//
//   TAccessDecision D = DecideAccess(Policy, Cors, Store, Head, {true, true}, std::time(nullptr));
//   if (D.Refusal) ... RefusalAnswer(*D.Refusal); else the body may hold D.BodyLimit bytes
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/Cors.h"
#include "http/Credentials.h"
#include "http/Incoming.h"
#include "http/Refusals.h"
#include "http/WriteAuth.h"

namespace QuarnelHost {

struct TAccessPolicy {
  // --allowed-hosts: the Host values the main listener answers, each a name or address as it
  // stands in Host, with or without a port; empty: any Host.
  std::vector<std::string> AllowedHosts;
  TAuthPolicy Auth;  // --read-auth
};

// Whether a Host value `AHost` names one of `AAllowed` (true for an empty list). Names compare
// without regard to case; an entry without a port takes the name on any port or on none, one
// with a port only that port. A request without Host names none.
bool HostAllowed(const std::vector<std::string>& AAllowed, std::string_view AHost);

// Whether a request with `AMethod` from a page of `AOrigin` (the Origin field, empty when
// absent) may go on as far as its origin tells. Only a request that may change the store (every
// method but GET, HEAD and OPTIONS) from a browser page (Origin present) is asked, and only
// when `ACors` lists origins: it goes on when its origin is listed and is not "null", the
// origin of sandboxed and local pages, which any page can take on. With "*" every origin may.
bool OriginMayChange(const TCorsPolicy& ACors, std::string_view AMethod, std::string_view AOrigin);

// Where the request is, as far as access is concerned.
struct TAccessPlace {
  bool MainListener = true;  // the metrics listener is named by address and asked nothing
  bool ModuleRoute = true;   // only a module's routes ask for credentials
};

struct TAccessDecision {
  std::optional<TRefusal> Refusal;  // none: the request goes on
  // For a request that goes on with a signed URL's max: the most its body may hold.
  std::optional<std::uint64_t> BodyLimit;
};

// Decides the request `AHead` at `APlace` at `ANow` (seconds since the epoch), in order: its
// Host (421, `Misdirected`), its origin (403, `CrossOrigin`), then, when `ACredentials` is set,
// what `Authorize` says. `ACredentials` is null when writes need no credentials.
TAccessDecision DecideAccess(const TAccessPolicy& APolicy, const TCorsPolicy& ACors,
                             const TCredentialStore* ACredentials, const TRequestHead& AHead,
                             TAccessPlace APlace, std::int64_t ANow);

}  // namespace QuarnelHost
