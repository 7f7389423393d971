// The pace of a request body in flight.
#include "server/BodyPace.h"

#include <algorithm>

namespace QuarnelHost {

void TBodyPace::Start(TClock::time_point ANow) {
  FBytes = 0;
  FWindowBytes = 0;
  FIdleAt = ANow + FIdle;
  // Without a minimum rate the window never ends, so `Look` does not reach the rate check.
  FWindowEnd = FMinRate == 0 ? TClock::time_point::max() : ANow + FWindow;
  FWaitEnd = TClock::time_point::max();
}

void TBodyPace::Arrived(std::size_t ACount, TClock::time_point ANow) {
  FBytes += ACount;
  FIdleAt = ANow + FIdle;
}

void TBodyPace::Budgeted(bool AHeld, TClock::time_point ANow) {
  if (!AHeld) {
    // Only the first failed try sets the end; later ones must not push it back.
    if (FWaitEnd == TClock::time_point::max()) FWaitEnd = ANow + FIdle;
    FRetryAt = ANow + BUDGET_RETRY;
    return;
  }
  if (FWaitEnd == TClock::time_point::max()) return;
  FWaitEnd = TClock::time_point::max();
  FIdleAt = ANow + FIdle;
  // Bytes from before the wait do not count towards the new window.
  FWindowBytes = FBytes;
  if (FMinRate != 0) FWindowEnd = ANow + FWindow;
}

TBodyPace::TClock::time_point TBodyPace::NextLook() const {
  if (FWaitEnd != TClock::time_point::max()) return std::min(FRetryAt, FWaitEnd);
  return std::min(FIdleAt, FWindowEnd);
}

TBodyPace::TVerdict TBodyPace::Look(TClock::time_point ANow) {
  if (FWaitEnd != TClock::time_point::max()) {
    // The end of the wait goes before a retry due at the same time.
    if (ANow >= FWaitEnd) return TVerdict::NoBudget;
    return ANow >= FRetryAt ? TVerdict::Retry : TVerdict::Going;
  }
  if (ANow >= FIdleAt) return TVerdict::Idle;
  if (ANow < FWindowEnd) return TVerdict::Going;
  const auto Seconds = static_cast<std::uint64_t>(FWindow.count());
  // At 100 bytes a second over 2 seconds, 200 bytes pass and 199 do not.
  if (FBytes - FWindowBytes < FMinRate * Seconds) return TVerdict::TooSlow;
  FWindowBytes = FBytes;
  FWindowEnd = ANow + FWindow;
  return TVerdict::Going;
}

}  // namespace QuarnelHost
