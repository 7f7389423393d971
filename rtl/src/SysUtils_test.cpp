/*
 * Checks whitespace and control-character trimming, errno texts, and exceptions caught through
 * their base class.
 */
#include "rtl/SysUtils.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace rtl {
namespace {

TEST(SysUtils, Trim) {
  // The explicit length 6 keeps the leading NUL, which would otherwise end the literal; "\x7f"
  // stands apart because a following "a" would join the hex escape.
  const std::pair<std::string, std::string> Cases[] = {
      {"", ""},
      {"   ", ""},
      {"abc", "abc"},
      {"  abc  ", "abc"},
      {"\t\r\n abc def \r\n", "abc def"},
      {std::string("\0\x1f x \x01", 6), "x"},
      {"a\t", "a"},
      {"\x7f"
       "a",
       "\x7f"
       "a"},  // DEL is above the space: kept
      {"\xC2\xA0"
       "a",
       "\xC2\xA0"
       "a"},  // bytes of non-ASCII text are kept
  };
  for (const auto& [Input, Expected] : Cases)
    EXPECT_EQ(Trim(Input), Expected) << '"' << Input << '"';
}

TEST(SysUtils, SysErrorMessage) {
  EXPECT_EQ(SysErrorMessage(ENOENT), "No such file or directory");
  // Wording for an unknown number varies between C libraries, so only non-emptiness is checked.
  EXPECT_FALSE(SysErrorMessage(123456).empty());
}

TEST(SysUtils, ExceptionsCarryTheirMessage) {
  try {
    throw EWriteError("disk full");
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), "disk full");
    EXPECT_STREQ(E.what(), "disk full");
    // Catching by reference preserves the thrown type, so this cast can succeed.
    EXPECT_NE(dynamic_cast<const EStreamError*>(&E), nullptr);
  }
}

}  // namespace
}  // namespace rtl
