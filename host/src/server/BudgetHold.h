// What one request body holds of the body budget: it takes the budget as the body arrives, a
// read ahead of what is in, and gives all of it back when the request ends or the hold goes. A
// body read in place may read further ahead, as much as has arrived, while the budget and its
// client's share have room. The session owns one and uses it on its own thread; the admission it
// takes from is shared by every thread.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>

#include "server/Admission.h"

namespace QuarnelHost {

class TBudgetHold {
 public:
  // The most a body read in place holds ahead of what has arrived.
  static constexpr std::uint64_t MOST_AHEAD = std::uint64_t{1} << 20;

  // Takes from `AAdmission` for bodies from `AAddress`; one read takes at most `AReadWorth`
  // bytes, unless `ReadRoom` lets it take more. `AAdmission` must outlive the hold.
  TBudgetHold(TAdmission& AAdmission, const boost::asio::ip::address& AAddress,
              std::uint64_t AReadWorth)
      : FAdmission(AAdmission), FAddress(AAddress), FReadWorth(AReadWorth) {}
  ~TBudgetHold() { Release(); }
  TBudgetHold(const TBudgetHold&) = delete;
  TBudgetHold& operator=(const TBudgetHold&) = delete;

  std::uint64_t Held() const { return FHeld; }
  // The most the bodies of one client may hold at once.
  std::uint64_t MostPerClient() const { return FAdmission.MostPerClient(); }

  // Holds a read's worth ahead of the `AArrived` bytes in, never more than `AMost` in all; false
  // (and nothing more taken) when that does not fit now.
  bool Ahead(std::uint64_t AArrived, std::uint64_t AMost);
  // How much of a body of `ALength` bytes, `AArrived` of them in, may be read now without
  // passing what is held: ahead as much as has arrived (from a read's worth up to `MOST_AHEAD`)
  // when that fits, else a read's worth, else what is held already. 0: nothing may be read, and
  // the body waits for the budget.
  std::uint64_t ReadRoom(std::uint64_t AArrived, std::uint64_t ALength);
  // The body holds `AHeld` bytes (decoded as they came): takes what that is beyond what is held;
  // false when it does not fit.
  bool Cover(std::uint64_t AHeld);
  // Gives back all that is held.
  void Release();

 private:
  // Holds `AWant` bytes in all, when that is more than is held; false when it does not fit.
  bool HoldUpTo(std::uint64_t AWant);

  TAdmission& FAdmission;
  const boost::asio::ip::address FAddress;
  const std::uint64_t FReadWorth;
  std::uint64_t FHeld = 0;
};

}  // namespace QuarnelHost
