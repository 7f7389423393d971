// The pace of a request body in flight.
#include "server/BodyPace.h"

#include <algorithm>

namespace QuarnelHost {

void TBodyPace::Start(TClock::time_point ANow) {
  FBytes = 0;
  FWindowBytes = 0;
  FIdleAt = ANow + FIdle;
  FWindowEnd = FMinRate == 0 ? TClock::time_point::max() : ANow + FWindow;
}

void TBodyPace::Arrived(std::size_t ACount, TClock::time_point ANow) {
  FBytes += ACount;
  FIdleAt = ANow + FIdle;
}

TBodyPace::TClock::time_point TBodyPace::NextLook() const { return std::min(FIdleAt, FWindowEnd); }

TBodyPace::TVerdict TBodyPace::Look(TClock::time_point ANow) {
  if (ANow >= FIdleAt) return TVerdict::Idle;
  if (ANow < FWindowEnd) return TVerdict::Going;
  const auto Seconds = static_cast<std::uint64_t>(FWindow.count());
  if (FBytes - FWindowBytes < FMinRate * Seconds) return TVerdict::TooSlow;
  FWindowBytes = FBytes;
  FWindowEnd = ANow + FWindow;
  return TVerdict::Going;
}

}  // namespace QuarnelHost
