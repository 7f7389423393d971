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

// Cb and Cr side by side come out as each would alone, at the sizes the colour of a thumbnail is
// made at (larger and smaller), over a span a fraction wider than the samples.
TEST(ResampleTest, TwoChannelsAreResampledAsEachAlone) {
  TPlane Cb = Noise(250, 188), Cr = Noise(250, 188);
  std::reverse(Cr.Bytes.begin(), Cr.Bytes.end());
  TPlane Both(250, 188, 2);
  for (std::size_t Index = 0; Index < Cb.Bytes.size(); ++Index) {
    Both.Bytes[2 * Index] = Cb.Bytes[Index];
    Both.Bytes[2 * Index + 1] = Cr.Bytes[Index];
  }
  for (TPlane* Plane : {&Cb, &Cr, &Both}) {
    Plane->SpanX = 249.5;
    Plane->SpanY = 187.5;
  }
  for (const auto& [Width, Height] : {std::pair(320, 240), std::pair(160, 120)}) {
    const TPlane ToCb = Resample(Cb, Width, Height), ToCr = Resample(Cr, Width, Height);
    const TPlane ToBoth = Resample(Both, Width, Height);
    ASSERT_EQ(ToBoth.Bytes.size(), ToCb.Bytes.size() * 2);
    for (std::size_t Index = 0; Index < ToCb.Bytes.size(); ++Index) {
      ASSERT_EQ(ToBoth.Bytes[2 * Index], ToCb.Bytes[Index]) << Width << ", sample " << Index;
      ASSERT_EQ(ToBoth.Bytes[2 * Index + 1], ToCr.Bytes[Index]) << Width << ", sample " << Index;
    }
  }
}

}  // namespace
