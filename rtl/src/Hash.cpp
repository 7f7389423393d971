// The process's hash key and the keyed text hash. SipHash-1-3 rather than -2-4: the same
// construction with fewer rounds, as general-purpose hash tables use it, which keeps a name's
// hash at a few nanoseconds; tables only need keys an outsider cannot predict, not a MAC.
#include "rtl/Hash.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <random>

#include "SipHash.h"

namespace rtl {

namespace {

sip::TKey DrawKey() {
  std::uint64_t Words[2] = {};
  auto* Bytes = reinterpret_cast<unsigned char*>(Words);
  std::size_t Got = 0;
  while (Got < sizeof Words) {
    const ssize_t Count = ::getrandom(Bytes + Got, sizeof Words - Got, 0);
    if (Count < 0 && errno == EINTR) continue;
    if (Count <= 0) break;
    Got += static_cast<std::size_t>(Count);
  }
  if (Got < sizeof Words) {
    // Without getrandom(2) (an old kernel or a filter): the library's own source of entropy,
    // and failing that what differs between runs (the clock, and addresses under ASLR).
    try {
      std::random_device Random;
      for (std::uint64_t& Word : Words) Word = (std::uint64_t{Random()} << 32) ^ Random();
    } catch (...) {
      Words[0] = static_cast<std::uint64_t>(
          std::chrono::high_resolution_clock::now().time_since_epoch().count());
      Words[1] = reinterpret_cast<std::uintptr_t>(&Got) ^ reinterpret_cast<std::uintptr_t>(&errno);
    }
  }
  return {Words[0], Words[1]};
}

// Drawn on first use and never changed after, so every table of the process agrees.
const sip::TKey& ProcessKey() {
  static const sip::TKey KEY = DrawKey();
  return KEY;
}

}  // namespace

std::uint64_t HashText(std::string_view AText) noexcept {
  return sip::Hash<1, 3, false>(ProcessKey(), AText);
}

std::uint64_t HashTextIgnoreCase(std::string_view AText) noexcept {
  return sip::Hash<1, 3, true>(ProcessKey(), AText);
}

}  // namespace rtl
