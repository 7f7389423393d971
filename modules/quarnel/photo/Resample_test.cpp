// The resampler against what a Catmull-Rom filter must give: the same picture at the same size,
// an even picture even at any size, and only the span of a padded plane, never its padding.
#include "Resample.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using Photo::Resample;
using Photo::TPlane;

TPlane Noise(int AWidth, int AHeight) {
  TPlane Plane(AWidth, AHeight);
  for (std::size_t Index = 0; Index < Plane.Bytes.size(); ++Index)
    Plane.Bytes[Index] = static_cast<unsigned char>((Index * 2654435761u) >> 24);
  return Plane;
}

TEST(ResampleTest, TheSameSizeGivesTheSamePicture) {
  const TPlane From = Noise(37, 23);
  EXPECT_EQ(Resample(From, 37, 23).Bytes, From.Bytes);
}

TEST(ResampleTest, AnEvenPictureStaysEvenShrunkOrGrown) {
  TPlane Grey(300, 200);
  std::fill(Grey.Bytes.begin(), Grey.Bytes.end(), 77);
  for (const auto& [Width, Height] : {std::pair(91, 60), std::pair(510, 340), std::pair(1, 1)}) {
    const TPlane To = Resample(Grey, Width, Height);
    ASSERT_EQ(To.Bytes.size(), static_cast<std::size_t>(Width) * Height);
    EXPECT_TRUE(
        std::all_of(To.Bytes.begin(), To.Bytes.end(), [](unsigned char A) { return A == 77; }))
        << Width << " x " << Height;
  }
}

// A decoder pads a plane to whole blocks: a row of padding below the picture must neither
// stretch the picture nor show in it.
TEST(ResampleTest, APaddedPlaneIsResampledOverItsSpanOnly) {
  TPlane Padded = Noise(40, 10);
  std::fill(Padded.Bytes.begin() + 9 * 40, Padded.Bytes.end(), 255);
  Padded.SpanY = 9;
  const TPlane To = Resample(Padded, 40, 9);
  EXPECT_TRUE(std::equal(To.Bytes.begin(), To.Bytes.end(), Padded.Bytes.begin()));
}

}  // namespace
