// Keyed hashing for tables whose keys come from outside the process (form field names, header
// names): SipHash-1-3 under a 128-bit key drawn from the system's random source once per
// process, so that no client can choose keys that collide. Pure functions; any thread.
//
//   std::unordered_map<std::string, int, rtl::TTextHash> Fields;   // keyed by client text
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtl/Export.h"

namespace rtl {

// The keyed hash of `AText`. Equal texts hash alike within one process; across processes the
// values differ. Throws nothing.
RTL_API std::uint64_t HashText(std::string_view AText) noexcept;

// The keyed hash of `AText` in ASCII lower case, so that texts that are `SameText` hash alike.
RTL_API std::uint64_t HashTextIgnoreCase(std::string_view AText) noexcept;

// `HashText` as the hash of a standard unordered container of `std::string` keys. Transparent:
// with `std::equal_to<>` a `std::string_view` looks up without a copy.
struct TTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view AText) const noexcept {
    return static_cast<std::size_t>(HashText(AText));
  }
};

}  // namespace rtl
