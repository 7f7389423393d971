/*
 * Tests the floor against the real file system of a temporary directory, so the limits are worked
 * out from what `statvfs` says at that moment.
 */
#include "server/FreeSpace.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "rtl/TestFiles.h"

namespace QuarnelHost {
namespace {

TEST(FreeSpace, TheDefaultFloorIsOnePercentUpToOneGibibyte) {
  const struct {
    std::uint64_t Size;
    std::uint64_t Floor;
  } CASES[] = {{0, 0}, {99, 0}, {10'000'000'000, 100'000'000}, {1ull << 40, 1ull << 30}};
  for (const auto& C : CASES) EXPECT_EQ(DefaultMinFreeSpace(C.Size), C.Floor) << C.Size;
}

std::uint64_t Available(const std::string& ADirectory) {
  struct statvfs Info {};
  EXPECT_EQ(::statvfs(ADirectory.c_str(), &Info), 0);
  return static_cast<std::uint64_t>(Info.f_bavail) * Info.f_frsize;
}

// The uploads let through between two readings are counted off what the last reading found.
TEST(FreeSpace, UploadsLetThroughAreCountedUntilTheNextReading) {
  rtl::testing::TTempDir Dir;
  const std::uint64_t MB = 1 << 20;
  const std::uint64_t Now = Available(Dir.Path());
  ASSERT_GT(Now, 64 * MB);
  // Leaves 40 MB to give away: the first 25 MB pass, the second would need 50. The margins of 10
  // and 15 MB allow for other programs writing or deleting meanwhile.
  TFreeSpace Store(Dir.Path(), Now - 40 * MB);
  EXPECT_FALSE(Store.Refuses(25 * MB));
  EXPECT_TRUE(Store.Refuses(25 * MB));
  Store.Read();
  EXPECT_FALSE(Store.Refuses(25 * MB));
  EXPECT_TRUE(TFreeSpace(Dir.Path(), Now).Refuses(Now));
  // With this floor even an empty upload is refused, so in the next test a pass can only mean that
  // nothing was checked.
  EXPECT_TRUE(TFreeSpace(Dir.Path(), UINT64_MAX).Refuses(0));
}

TEST(FreeSpace, AStoreThatCannotBeReadIsNotChecked) {
  rtl::testing::TTempDir Dir;
  TFreeSpace Store(Dir.File("not-there"), UINT64_MAX);
  EXPECT_FALSE(Store.Refuses(1));
}

TEST(FreeSpace, OneCallerAtATimeIsToldToReadAgain) {
  rtl::testing::TTempDir Dir;
  TFreeSpace Store(Dir.Path(), 0);
  const auto Now = TFreeSpace::TClock::now();
  // The constructor has just read the file system, so no reading is due yet.
  EXPECT_FALSE(Store.ClaimReading(Now));
  EXPECT_TRUE(Store.ClaimReading(Now + std::chrono::seconds(2)));
  EXPECT_FALSE(Store.ClaimReading(Now + std::chrono::seconds(4)));  // the claimed one runs
  Store.Read();
  // `Read` lowered the flag, and the claim at two seconds is old enough by now.
  EXPECT_TRUE(Store.ClaimReading(Now + std::chrono::seconds(4)));
}

}  // namespace
}  // namespace QuarnelHost
