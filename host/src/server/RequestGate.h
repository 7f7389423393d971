// The checks between a request's route and its body, in order: who may send it (Access.h), an
// answer known before the body, the free space of the store it goes to (FreeSpace.h) and the body
// budget (BudgetHold.h). A plain function of the request record, its route and the policy, which
// takes nothing but the body's first hold of the budget; a refusal takes none. Called on the
// session's loop; the policy is fixed before serving starts.
//
//   TGate Gate = GateRequest(Policy, Head, Routed, true, Store, Hold, std::time(nullptr));
//   if (Gate.Kind == TGate::TKind::Refuse) ... RefusalAnswer(*Gate.Refusal)
#pragma once

#include <cstdint>
#include <optional>

#include "http/Access.h"
#include "http/Incoming.h"
#include "http/Refusals.h"
#include "resources/Dispatch.h"
#include "server/BudgetHold.h"
#include "server/FreeSpace.h"

namespace QuarnelHost {

struct TGatePolicy {
  const TAccessPolicy& Access;
  const TCorsPolicy& Cors;
  const TCredentialStore* Credentials;  // null: writes need none
};

// What the session does with a request whose header it has.
struct TGate {
  enum class TKind {
    Refuse,    // `Refusal` goes out and the connection closes
    Answer,    // the routed answer goes out before any body, and the connection closes
    Dispatch,  // there is no body: the request goes where it was routed
    Read,      // the body is read, after 100 Continue when `Continue`
  };
  TKind Kind = TKind::Read;
  std::optional<TRefusal> Refusal;
  // The request counts on its route; a refusal of room for its body counts on none.
  bool OnRoute = true;
  bool Continue = false;
  // For a request that goes on with a signed URL's max: the most its body may hold.
  std::optional<std::uint64_t> BodyLimit;
  // A store whose last reading is stale, to be read again on a thread that may wait.
  TFreeSpace* ReadAgain = nullptr;
};

// Decides the request `AHead` routed as `ARouted` on the main listener or not (`AMainListener`)
// at `ANow` (seconds since the epoch). `AStore` is the free space of the store its route writes
// to, or null; `AHold` takes a read's worth of the budget for a body that is to be read.
TGate GateRequest(const TGatePolicy& APolicy, const TRequestHead& AHead, const TRouted& ARouted,
                  bool AMainListener, TFreeSpace* AStore, TBudgetHold& AHold, std::int64_t ANow);

}  // namespace QuarnelHost
