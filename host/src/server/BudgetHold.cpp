// What one request body holds of the body budget.
#include "server/BudgetHold.h"

#include <algorithm>

namespace QuarnelHost {

bool TBudgetHold::HoldUpTo(std::uint64_t AWant) {
  if (AWant <= FHeld) return true;
  if (!FAdmission.TakeBudget(FAddress, AWant - FHeld)) return false;
  FHeld = AWant;
  return true;
}

bool TBudgetHold::Ahead(std::uint64_t AArrived, std::uint64_t AMost) {
  return HoldUpTo(std::min(AMost, AArrived + FReadWorth));
}

std::uint64_t TBudgetHold::ReadRoom(std::uint64_t AArrived, std::uint64_t ALength) {
  // A body that has come this far is likely to come on as fast: holding ahead in steps that
  // grow with it spares a system call per read's worth.
  const std::uint64_t Step = std::clamp(AArrived, FReadWorth, std::max(FReadWorth, MOST_AHEAD));
  if (!HoldUpTo(std::min(ALength, AArrived + Step))) Ahead(AArrived, ALength);
  return FHeld > AArrived ? FHeld - AArrived : 0;
}

bool TBudgetHold::Cover(std::uint64_t AHeld) { return HoldUpTo(AHeld); }

void TBudgetHold::Release() {
  FAdmission.ReturnBudget(FAddress, FHeld);
  FHeld = 0;
}

}  // namespace QuarnelHost
