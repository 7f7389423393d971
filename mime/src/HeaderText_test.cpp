#include "HeaderText.h"

#include <gtest/gtest.h>

#include <string>

namespace mime {
namespace {

// The byte searches read 16 bytes at a time and the last 16 of a window at once: checked against
// a plain search on every length of text around those sizes, with CRs, LFs and lone CRs at every
// place and the search starting at every offset.
TEST(FindCRTest, AgreesWithAPlainSearch) {
  for (std::size_t Size = 0; Size <= 40; ++Size) {
    for (std::size_t Cr = 0; Cr <= Size; ++Cr) {
      // A CR at `Cr` (none when it equals `Size`), an LF after it unless it is last but one,
      // a lone CR seven bytes later.
      std::string Text(Size, 'x');
      if (Cr < Size) Text[Cr] = '\r';
      if (Cr + 1 < Size && Cr % 3 != 0) Text[Cr + 1] = '\n';
      if (Cr + 7 < Size) Text[Cr + 7] = '\r';
      for (std::size_t From = 0; From <= Size; ++From) {
        SCOPED_TRACE("size " + std::to_string(Size) + ", CR at " + std::to_string(Cr) + ", from " +
                     std::to_string(From));
        const std::size_t Plain = Text.find('\r', From);
        EXPECT_EQ(FindCR(Text.data(), From, Size), Plain == std::string::npos ? Size : Plain);
        EXPECT_EQ(FindCRLF(Text, From), Text.find("\r\n", From));
        const std::size_t Either = Text.find_first_of("\n\r", From);
        EXPECT_EQ(FindEither(Text.data(), From, Size, '\n', '\r'),
                  Either == std::string::npos ? Size : Either);
      }
    }
  }
}

}  // namespace
}  // namespace mime
