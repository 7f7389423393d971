/*
 * Checks that plain paths pass unchanged and special bytes become \xHH.
 */
#include "telemetry/LogText.h"

#include <gtest/gtest.h>

namespace QuarnelHost {
namespace {

TEST(EscapeForLog, LeavesNoByteThatCouldForgeALine) {
  EXPECT_EQ(EscapeForLog("/images/abc/photo"), "/images/abc/photo");
  // The explicit length 10 keeps the text from ending at its NUL.
  EXPECT_EQ(EscapeForLog(std::string("a\r\nb\0c\x7f\xff\"\\", 10)),
            "a\\x0D\\x0Ab\\x00c\\x7F\\xFF\\x22\\x5C");
}

}  // namespace
}  // namespace QuarnelHost
