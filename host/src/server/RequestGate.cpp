// The checks between a request's route and its body.
#include "server/RequestGate.h"

#include <string>

#include "http/RequestChecks.h"

namespace QuarnelHost {

TGate GateRequest(const TGatePolicy& APolicy, const TRequestHead& AHead, const TRouted& ARouted,
                  bool AMainListener, TFreeSpace* AStore, TBudgetHold& AHold, std::int64_t ANow) {
  TAccessDecision Access = DecideAccess(APolicy.Access, APolicy.Cors, APolicy.Credentials, AHead,
                                        {AMainListener, ARouted.Route != nullptr}, ANow);
  TGate Gate;
  if (Access.Refusal) {
    Gate.Kind = TGate::TKind::Refuse;
    Gate.Refusal = std::move(Access.Refusal);
    return Gate;
  }
  Gate.BodyLimit = Access.BodyLimit;
  if (!AHead.Chunked && AHead.Length == 0) {
    Gate.Kind = TGate::TKind::Dispatch;
    return Gate;
  }
  // A client that waits for 100 Continue is told the final answer instead when it is known
  // before the body, and so is one whose body the listener does not read.
  Gate.Continue = AHead.Version >= 11 && AHead.Expect;
  if (ARouted.Answer && (Gate.Continue || !AMainListener)) {
    Gate.Kind = TGate::TKind::Answer;
    return Gate;
  }
  Gate.OnRoute = false;
  // The file system is read again off the loop when the last reading is stale, never here.
  if (AStore && !ARouted.Answer) {
    if (AStore->ClaimReading(TFreeSpace::TClock::now())) Gate.ReadAgain = AStore;
    if (AStore->Refuses(AHead.Length)) {
      Gate.Kind = TGate::TKind::Refuse;
      Gate.Refusal =
          TRefusal{TRefusalKind::InsufficientStorage, "the upload would leave less than " +
                                                          std::to_string(AStore->MinFree()) +
                                                          " bytes free where it is stored"};
      return Gate;
    }
  }
  // A body holds the budget as it arrives, a read's worth ahead, not at its announced length;
  // one that cannot begin now is told so at once.
  const std::uint64_t Most = AHold.MostPerClient();
  if (AHead.Length > Most || !AHold.Ahead(0, AHead.Chunked ? Most : AHead.Length)) {
    Gate.Kind = TGate::TKind::Refuse;
    Gate.Refusal = OverBudget(AHead.Length, Most);
  }
  return Gate;
}

}  // namespace QuarnelHost
