// The keyed text hash: the SipHash rounds against the published reference values, the case
// fold against the runtime's own letter-case rule, and the key actually in use.
#include "rtl/Hash.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "SipHash.h"
#include "rtl/SysUtils.h"

namespace rtl {
namespace {

// The reference key 00 01 .. 0F and messages 00 01 .. (n-1).
constexpr sip::TKey REFERENCE_KEY{0x0706050403020100u, 0x0F0E0D0C0B0A0908u};

std::string Counting(std::size_t ASize) {
  std::string Text;
  for (std::size_t I = 0; I < ASize; ++I) Text += static_cast<char>(I);
  return Text;
}

TEST(SipHash, MatchesTheReferenceValuesOfSipHash24) {
  EXPECT_EQ((sip::Hash<2, 4, false>(REFERENCE_KEY, Counting(0))), 0x726FDB47DD0E0E31u);
  EXPECT_EQ((sip::Hash<2, 4, false>(REFERENCE_KEY, Counting(15))), 0xA129CA6149BE45E5u);
}

TEST(SipHash, FoldsEveryByteAsLowerCaseCharDoes) {
  for (int Byte = 0; Byte < 256; ++Byte) {
    for (int Shift = 0; Shift < 64; Shift += 8) {
      // The byte in one lane, every other lane 'Z' (folds) or '[' (just past it, stays).
      const std::uint64_t Others = (Shift % 16 == 0 ? 'Z' : '[') * 0x0101010101010101u;
      const std::uint64_t Word =
          (Others & ~(std::uint64_t{0xFF} << Shift)) | (std::uint64_t(Byte) << Shift);
      const std::uint64_t Folded = sip::FoldCase(Word);
      for (int Lane = 0; Lane < 64; Lane += 8) {
        const auto In = static_cast<char>(Word >> Lane);
        EXPECT_EQ(static_cast<char>(Folded >> Lane), LowerCaseChar(In))
            << "byte " << Byte << " in lane " << Shift / 8;
      }
    }
  }
}

TEST(TextHash, IgnoringCaseEqualsHashingTheLowerCaseText) {
  std::mt19937 Random(7);
  std::uniform_int_distribution<int> Byte(0, 255);
  for (std::size_t Size = 0; Size <= 40; ++Size) {
    std::string Text, Lower;
    for (std::size_t I = 0; I < Size; ++I) {
      const char C = Byte(Random) % 3 == 0 ? static_cast<char>('A' + Byte(Random) % 26)
                                           : static_cast<char>(Byte(Random));
      Text += C;
      Lower += LowerCaseChar(C);
    }
    SCOPED_TRACE(Size);
    EXPECT_EQ(HashTextIgnoreCase(Text), HashText(Lower));
    EXPECT_EQ(HashTextIgnoreCase(Text), HashTextIgnoreCase(Lower));
    EXPECT_EQ(HashText(Text), HashText(std::string(Text)));
  }
}

TEST(TextHash, UsesAKeyOfItsOwn) {
  // Equal to the hash under an all-zero key (or the reference key) only by a 2^-64 chance.
  for (const char* Text : {"", "photo", "Content-Disposition"}) {
    EXPECT_NE(HashText(Text), (sip::Hash<1, 3, false>({0, 0}, Text)));
    EXPECT_NE(HashText(Text), (sip::Hash<1, 3, false>(REFERENCE_KEY, Text)));
  }
  EXPECT_EQ(TTextHash()("photo"), static_cast<std::size_t>(HashText("photo")));
}

}  // namespace
}  // namespace rtl
