/*
 * Checks the escaping and the access line against exact expected text.
 */
#include "AccessLog.h"

#include <gtest/gtest.h>

namespace QuarnelHost {
namespace {

TEST(EscapeForLog, LeavesNoByteThatCouldForgeALine) {
  EXPECT_EQ(EscapeForLog("/images/abc/photo"), "/images/abc/photo");
  // The explicit length of 10 keeps the NUL from ending the string early.
  EXPECT_EQ(EscapeForLog(std::string("a\r\nb\0c\x7f\xff\"\\", 10)),
            "a\\x0D\\x0Ab\\x00c\\x7F\\xFF\\x22\\x5C");
}

TEST(AccessLine, HoldsMethodPathStatusBytesAndDuration) {
  EXPECT_EQ(AccessLine("127.0.0.1:5000", "GET", "/a\nb", 200, 12, std::chrono::microseconds(1500)),
            "127.0.0.1:5000 \"GET /a\\x0Ab\" 200 12 1.500ms");
}

}  // namespace
}  // namespace QuarnelHost
