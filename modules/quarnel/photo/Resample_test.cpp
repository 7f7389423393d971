// The resample over the span of a plane a decoder padded: the padding neither stretches the
// picture nor shows in it, at its own size or any other.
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

TEST(ResampleTest, APaddedPlaneIsResampledOverItsSpanOnly) {
  TPlane Padded = Noise(40, 10);
  std::fill(Padded.Bytes.begin() + 9 * 40, Padded.Bytes.end(), 255);
  Padded.SpanY = 9;
  const TPlane To = Resample(Padded, 40, 9);
  EXPECT_TRUE(std::equal(To.Bytes.begin(), To.Bytes.end(), Padded.Bytes.begin()));
}

// An even picture with a bright column and row of padding beyond its span stays even, the
// edges repeating the span's last samples; the span is a fraction of a sample wider than 299,
// as a colour plane of an odd width is.
TEST(ResampleTest, ThePaddingNeverShows) {
  TPlane Padded(302, 202);
  for (int Y = 0; Y < Padded.Height; ++Y)
    std::fill_n(Padded.Row(Y), Padded.Width, Y < 200 ? 77 : 255);
  for (int Y = 0; Y < Padded.Height; ++Y) std::fill_n(Padded.Row(Y) + 300, 2, 255);
  Padded.SpanX = 299.5;
  Padded.SpanY = 200;
  for (const auto& [Width, Height] : {std::pair(91, 60), std::pair(510, 340), std::pair(1, 1)}) {
    const TPlane To = Resample(Padded, Width, Height);
    ASSERT_EQ(To.Bytes.size(), static_cast<std::size_t>(Width) * Height);
    EXPECT_TRUE(
        std::all_of(To.Bytes.begin(), To.Bytes.end(), [](unsigned char A) { return A == 77; }))
        << Width << " x " << Height;
  }
}

}  // namespace
