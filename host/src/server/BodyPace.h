// The pace of a request body in flight: how long it may go without a byte, whether it keeps to
// the minimum rate over each window, and how long it may wait for the body budget. The session
// owns one and asks it when to look next and what a look finds; it reads no clock, every time is
// the caller's. Used by the session's thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace QuarnelHost {

class TBodyPace {
 public:
  using TClock = std::chrono::steady_clock;

  // What a look at the body finds.
  enum class TVerdict {
    Going,     // within every bound: look again at `NextLook`
    TooSlow,   // the window that ended brought less than the minimum rate: answer 408
    Idle,      // no byte for the idle timeout: close
    Retry,     // waiting for the budget: try to take it again
    NoBudget,  // waited for the budget as long as the idle timeout: answer 503
  };

  // How often a body waiting for the budget tries to take it again.
  static constexpr std::chrono::milliseconds BUDGET_RETRY{50};

  // A body may go `AIdle` without a byte and must bring `AMinRate` bytes a second over each
  // `AWindow` (no minimum when 0).
  TBodyPace(std::chrono::seconds AIdle, std::uint64_t AMinRate, std::chrono::seconds AWindow)
      : FIdle(AIdle), FMinRate(AMinRate), FWindow(AWindow) {}

  // A body begins at `ANow` (or begins again once 100 Continue is out): nothing has arrived,
  // the idle timeout and the first window run from now.
  void Start(TClock::time_point ANow);
  // `ACount` bytes arrived at `ANow`: the idle timeout runs again from now.
  void Arrived(std::size_t ACount, TClock::time_point ANow);
  // Whether the next bytes have budget at `ANow`. Without it the body is not read until they
  // do: a body waiting for the budget is not the client's delay, so neither the idle timeout nor
  // the rate holds it; it waits at most the idle timeout from its first try, and tries again
  // every `BUDGET_RETRY`. With it, a body that waited goes on with the idle timeout and a new
  // window from now; any other goes on as it was.
  void Budgeted(bool AHeld, TClock::time_point ANow);

  // When the next look is due: the first of the idle timeout and the end of the window, or,
  // while waiting for the budget, of the next try and the end of the wait.
  TClock::time_point NextLook() const;
  // Looks at the body at `ANow`, at or after `NextLook`; a window that ended within the rate
  // makes way for the next.
  TVerdict Look(TClock::time_point ANow);

 private:
  const std::chrono::seconds FIdle;
  const std::uint64_t FMinRate;
  const std::chrono::seconds FWindow;
  std::uint64_t FBytes = 0;        // arrived so far
  std::uint64_t FWindowBytes = 0;  // arrived when the window began
  TClock::time_point FIdleAt = TClock::time_point::max();
  TClock::time_point FWindowEnd = TClock::time_point::max();
  TClock::time_point FStopAt = TClock::time_point::max();
  TClock::time_point FWaitEnd = TClock::time_point::max();  // max while not waiting
  TClock::time_point FRetryAt = TClock::time_point::max();
};

}  // namespace QuarnelHost
