// SipHash-c-d over a byte string, optionally folded to ASCII lower case on the way in, with an
// explicit 128-bit key. Internal to the runtime (its keyed text hash) and its tests.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace rtl::sip {

struct TKey {
  std::uint64_t K0;
  std::uint64_t K1;
};

// The eight bytes at `AData` as a little-endian number.
inline std::uint64_t Load64(const char* AData) {
  std::uint64_t Word;
  std::memcpy(&Word, AData, sizeof Word);
  if constexpr (std::endian::native == std::endian::big) Word = __builtin_bswap64(Word);
  return Word;
}

// `AWord` with each of its bytes 'A'..'Z' turned into 'a'..'z', all eight at once.
inline std::uint64_t FoldCase(std::uint64_t AWord) {
  constexpr std::uint64_t ONES = 0x0101010101010101u;
  const std::uint64_t Low = AWord & (0x7F * ONES);
  // The top bit of each byte: set where the low seven bits are >= 'A', and > 'Z'.
  const std::uint64_t AtLeastA = Low + (0x80 - 'A') * ONES;
  const std::uint64_t AboveZ = Low + (0x80 - 'Z' - 1) * ONES;
  const std::uint64_t Upper = AtLeastA & ~AboveZ & ~AWord & (0x80 * ONES);
  return AWord | (Upper >> 2);
}

struct TState {
  std::uint64_t V0, V1, V2, V3;

  void Round() {
    V0 += V1;
    V1 = std::rotl(V1, 13);
    V1 ^= V0;
    V0 = std::rotl(V0, 32);
    V2 += V3;
    V3 = std::rotl(V3, 16);
    V3 ^= V2;
    V0 += V3;
    V3 = std::rotl(V3, 21);
    V3 ^= V0;
    V2 += V1;
    V1 = std::rotl(V1, 17);
    V1 ^= V2;
    V2 = std::rotl(V2, 32);
  }
};

template <int C, int D, bool FOLD>
std::uint64_t Hash(const TKey& AKey, std::string_view AText) {
  TState S{AKey.K0 ^ 0x736F6D6570736575u, AKey.K1 ^ 0x646F72616E646F6Du,
           AKey.K0 ^ 0x6C7967656E657261u, AKey.K1 ^ 0x7465646279746573u};
  auto Compress = [&S](std::uint64_t AWord) {
    if constexpr (FOLD) AWord = FoldCase(AWord);
    S.V3 ^= AWord;
    for (int I = 0; I < C; ++I) S.Round();
    S.V0 ^= AWord;
  };
  const char* Data = AText.data();
  const std::size_t Size = AText.size();
  const std::size_t Whole = Size & ~std::size_t{7};
  for (std::size_t At = 0; At < Whole; At += 8) Compress(Load64(Data + At));
  // The last 0-7 bytes, with the length's low byte on top; folded before the length goes in.
  std::uint64_t Last = 0;
  for (std::size_t At = Size; At > Whole; --At)
    Last = (Last << 8) | static_cast<unsigned char>(Data[At - 1]);
  if constexpr (FOLD) Last = FoldCase(Last);
  Last |= static_cast<std::uint64_t>(Size & 0xFF) << 56;
  S.V3 ^= Last;
  for (int I = 0; I < C; ++I) S.Round();
  S.V0 ^= Last;
  S.V2 ^= 0xFF;
  for (int I = 0; I < D; ++I) S.Round();
  return S.V0 ^ S.V1 ^ S.V2 ^ S.V3;
}

}  // namespace rtl::sip
