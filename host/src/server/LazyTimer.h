// A connection's timer for its waits on the client, run lazily: a deadline later than the
// pending wait's only moves the deadline, and the wait, when it fires before the deadline, waits
// again for what is left, so moving the deadline on every request costs no timer operation. Its
// owner (a session, which holds it) uses it on its own loop only; a pending wait holds the owner
// through `shared_from_this`, and calls its `OnTimeout` once the deadline has passed.
#pragma once

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>

namespace QuarnelHost {

template <class TOwner, class TLoop>
class TLazyTimer {
 public:
  using TClock = std::chrono::steady_clock;

  explicit TLazyTimer(const TLoop& ALoop) : FTimer(ALoop) {}

  // The deadline of the current wait, or `max` for none.
  TClock::time_point Deadline() const { return FDeadline; }

  // `AOwner.OnTimeout()` is called at `ADeadline`, unless the deadline moves first.
  void ArmAt(TClock::time_point ADeadline, TOwner& AOwner) {
    FDeadline = ADeadline;
    if (FWaiting && FTimer.expiry() <= ADeadline) return;
    FTimer.expires_at(ADeadline);  // a later pending wait ends as aborted
    FWaiting = true;
    FTimer.async_wait([this, Owner = AOwner.shared_from_this()](boost::system::error_code AError) {
      // Aborted: replaced by an earlier wait, or cancelled. An expiry in the future: a newer
      // wait is pending, and this one fired before it was set.
      const auto Now = TClock::now();
      if (AError || FTimer.expiry() > Now) return;
      FWaiting = false;
      if (FDeadline <= Now) return Owner->OnTimeout();
      if (FDeadline != TClock::time_point::max()) ArmAt(FDeadline, *Owner);
    });
  }

  // No deadline: a pending wait that fires finds none and ends.
  void Disarm() { FDeadline = TClock::time_point::max(); }

  // Ends the pending wait, which lets go of the owner.
  void Cancel() {
    Disarm();
    FTimer.cancel();
    FWaiting = false;
  }

 private:
  boost::asio::basic_waitable_timer<TClock, boost::asio::wait_traits<TClock>, TLoop> FTimer;
  TClock::time_point FDeadline = TClock::time_point::max();
  bool FWaiting = false;  // a wait is pending on `FTimer`
};

}  // namespace QuarnelHost
