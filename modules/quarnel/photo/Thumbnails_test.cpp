// The thumbnail maker judged by ImageMagick and exiftool: sizes for each width, never larger
// than the photo, upright for every orientation, no metadata, and a bad photo refused or
// reported instead of crashing.
#include "Thumbnails.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "JpegFile.h"
#include "PhotoFixtures.h"
#include "TurboJpeg.h"

namespace {

using Photo::MakeThumbnails;
using namespace Photo::testing;

constexpr std::uint64_t MAX_PIXELS = 50'000'000;

// Whether two colours differ by at most `ATolerance` in each channel.
bool Near(const std::vector<int>& A, const std::vector<int>& B, int ATolerance = 48) {
  for (std::size_t I = 0; I < A.size(); ++I)
    if (std::abs(A[I] - B[I]) > ATolerance) return false;
  return true;
}

TEST(MakeThumbnailsTest, EachWidthKeepsTheProportionsAndNeverUpscales) {
  const std::string Jpeg = Encode(Quadrants(800, 600));
  const int WIDTHS[] = {160, 320, 333, 640, 800, 1000, 1};
  const std::pair<int, int> SIZES[] = {{160, 120}, {320, 240}, {333, 250}, {640, 480},
                                       {800, 600}, {800, 600}, {1, 1}};
  const std::vector<std::string> Thumbnails = MakeThumbnails(Jpeg, WIDTHS, 82, MAX_PIXELS);
  ASSERT_EQ(Thumbnails.size(), std::size(WIDTHS));
  for (std::size_t I = 0; I < Thumbnails.size(); ++I) {
    const TImage Image = Decode(Thumbnails[I]);
    EXPECT_EQ(std::pair(Image.Width, Image.Height), SIZES[I]) << "width " << WIDTHS[I];
  }
}

TEST(MakeThumbnailsTest, CarriesNoMetadata) {
  rtl::testing::TTempDir Dir;
  const std::string Camera = WithCameraMetadata(Encode(Quadrants(400, 300)), 6, Dir);
  const int WIDTHS[] = {100};
  const std::string Thumbnail = MakeThumbnails(Camera, WIDTHS, 82, MAX_PIXELS).at(0);
  for (const auto& [Tag, Value] : ExifTags(Thumbnail, Dir)) {
    const std::string Group = Tag.substr(0, Tag.find(':'));
    EXPECT_TRUE(Group == "File" || Group == "JFIF" || Group == "Composite")
        << Tag << " = " << Value;
  }
}

// The quadrants as ImageMagick shows the photo upright at that width, for each orientation,
// from a baseline, a progressive and a gray photo.
struct TOrientCase {
  int Orientation;
  bool Progressive;
  bool Gray;
};

class UprightTest : public ::testing::TestWithParam<TOrientCase> {};

TEST_P(UprightTest, ShowsWhatImageMagickShows) {
  const TOrientCase Case = GetParam();
  rtl::testing::TTempDir Dir;
  TImage Picture = Quadrants(192, 128);
  if (Case.Gray) {
    TImage Gray{Picture.Width, Picture.Height, 1, {}};
    for (std::size_t I = 0; I < Picture.Pixels.size(); I += 3)
      Gray.Pixels.push_back(static_cast<unsigned char>(
          (Picture.Pixels[I] + Picture.Pixels[I + 1] * 2 + Picture.Pixels[I + 2]) / 4));
    Picture = Gray;
  }
  const std::string Photo =
      WithCameraMetadata(Encode(Picture, 90, Case.Progressive), Case.Orientation, Dir);
  // Each width made from the one before it, which is turned upright only once they are made.
  const int WIDTHS[] = {96, 48, 24};
  const std::vector<std::string> Thumbnails = MakeThumbnails(Photo, WIDTHS, 90, MAX_PIXELS);
  for (std::size_t Index = 0; Index < std::size(WIDTHS); ++Index) {
    const TImage Ours = Decode(Thumbnails.at(Index));
    const TImage Theirs = ImageMagickUpright(Photo, WIDTHS[Index], Dir);
    ASSERT_EQ(Ours.Width, Theirs.Width);
    ASSERT_EQ(Ours.Height, Theirs.Height);
    for (const double FX : {0.25, 0.75}) {
      for (const double FY : {0.25, 0.75}) {
        const int X = static_cast<int>(Ours.Width * FX), Y = static_cast<int>(Ours.Height * FY);
        EXPECT_TRUE(Near(Ours.At(X, Y), Theirs.At(X, Y)))
            << "width " << WIDTHS[Index] << " at " << X << "," << Y << ": ours "
            << ::testing::PrintToString(Ours.At(X, Y)) << ", ImageMagick's "
            << ::testing::PrintToString(Theirs.At(X, Y));
      }
    }
  }
}

std::vector<TOrientCase> OrientCases() {
  std::vector<TOrientCase> Cases;
  for (int Orientation = 1; Orientation <= 8; ++Orientation)
    Cases.push_back({Orientation, false, false});
  Cases.push_back({6, true, false});
  Cases.push_back({8, false, true});
  return Cases;
}

INSTANTIATE_TEST_SUITE_P(Orientations, UprightTest, ::testing::ValuesIn(OrientCases()),
                         [](const auto& AInfo) {
                           return "Orientation" + std::to_string(AInfo.param.Orientation) +
                                  (AInfo.param.Progressive ? "Progressive" : "") +
                                  (AInfo.param.Gray ? "Gray" : "");
                         });

TEST(MakeThumbnailsTest, MakesCmykPhotosLikeImageMagick) {
  rtl::testing::TTempDir Dir;
  rtl::testing::WriteFile(Dir.File("rgb.jpg"), Encode(Quadrants(96, 64)));
  RunTool({IMAGEMAGICK_CONVERT, Dir.File("rgb.jpg"), "-colorspace", "CMYK", Dir.File("cmyk.jpg")});
  const std::string Cmyk = rtl::testing::ReadFile(Dir.File("cmyk.jpg"));
  ASSERT_EQ(Photo::CheckJpeg(Cmyk, MAX_PIXELS).Colors, Photo::TJpegColors::Cmyk);
  const int WIDTHS[] = {48};
  const TImage Ours = Decode(MakeThumbnails(Cmyk, WIDTHS, 90, MAX_PIXELS).at(0));
  const TImage Theirs = ImageMagickUpright(Cmyk, 48, Dir);
  EXPECT_TRUE(Near(Ours.At(12, 8), Theirs.At(12, 8)));
  EXPECT_TRUE(Near(Ours.At(36, 24), Theirs.At(36, 24)));
}

TEST(MakeThumbnailsTest, CorruptImageDataGivesWhatTheDecoderRead) {
  const std::string Jpeg = Encode(Quadrants(256, 256));
  const int WIDTHS[] = {64};
  // Cut short, and with the middle of its compressed data overwritten.
  std::string Garbled = Jpeg;
  for (std::size_t I = Jpeg.size() / 2; I < Jpeg.size() / 2 + 64; ++I) Garbled[I] = '\x5A';
  for (const std::string& Bad : {Jpeg.substr(0, Jpeg.size() / 2), Garbled}) {
    const TImage Thumbnail = Decode(MakeThumbnails(Bad, WIDTHS, 82, MAX_PIXELS).at(0));
    EXPECT_EQ(Thumbnail.Width, 64);
    EXPECT_TRUE(Near(Thumbnail.At(16, 16), {255, 0, 0}));
  }
}

// A tall, narrow photo is resampled in bands of rows; where they meet, the picture goes on as
// if made in one piece. Stripes 16 rows high, decoded at 5/8 of 64 columns and resampled from 40
// to 36 columns, come out 9 rows high, each where it belongs.
TEST(MakeThumbnailsTest, TallPhotoIsResampledWithoutSeams) {
  TImage Stripes{64, 12800, 1, {}};
  for (int Y = 0; Y < Stripes.Height; ++Y)
    Stripes.Pixels.insert(Stripes.Pixels.end(), 64, Y / 16 % 2 == 0 ? 50 : 200);
  const int WIDTHS[] = {36};
  const TImage Thumbnail =
      Decode(MakeThumbnails(Encode(Stripes, 95), WIDTHS, 95, MAX_PIXELS).at(0));
  ASSERT_EQ(std::pair(Thumbnail.Width, Thumbnail.Height), std::pair(36, 7200));
  for (int Stripe = 0; Stripe < Thumbnail.Height / 9; ++Stripe) {
    for (const int Y : {Stripe * 9 + 3, Stripe * 9 + 4, Stripe * 9 + 5}) {
      EXPECT_NEAR(Thumbnail.At(18, Y)[0], Stripe % 2 == 0 ? 50 : 200, 30) << "row " << Y;
    }
  }
}

// At a thumbnail's size a colour edge spans few pixels: the colour planes are kept whole.
TEST(MakeThumbnailsTest, KeepsTheColourPlanesWhole) {
  const int WIDTHS[] = {64};
  const std::string Thumbnail =
      MakeThumbnails(Encode(Quadrants(256, 192)), WIDTHS, 82, MAX_PIXELS).at(0);
  const Photo::TTurboHandle Decoder = Photo::MakeTurboHandle(false);
  int Width = 0, Height = 0, Subsampling = -1, Colorspace = -1;
  ASSERT_EQ(
      tjDecompressHeader3(Decoder.get(), reinterpret_cast<const unsigned char*>(Thumbnail.data()),
                          Thumbnail.size(), &Width, &Height, &Subsampling, &Colorspace),
      0);
  EXPECT_EQ(Subsampling, TJSAMP_444);
  EXPECT_EQ(Colorspace, TJCS_YCbCr);
}

// A photo narrower than several widths is each of them as it is: the widest takes the decode
// over and the others copy it, the colour too where the photo keeps it whole (CMYK here).
TEST(MakeThumbnailsTest, APhotoNarrowerThanSeveralWidthsIsACopyForEach) {
  rtl::testing::TTempDir Dir;
  rtl::testing::WriteFile(Dir.File("rgb.jpg"), Encode(Quadrants(96, 64)));
  RunTool({IMAGEMAGICK_CONVERT, Dir.File("rgb.jpg"), "-colorspace", "CMYK", Dir.File("cmyk.jpg")});
  const int WIDTHS[] = {120, 200, 96};
  for (const char* Name : {"rgb.jpg", "cmyk.jpg"}) {
    const std::vector<std::string> Thumbnails =
        MakeThumbnails(rtl::testing::ReadFile(Dir.File(Name)), WIDTHS, 82, MAX_PIXELS);
    const TImage Widest = Decode(Thumbnails.at(1));
    EXPECT_EQ(std::pair(Widest.Width, Widest.Height), std::pair(96, 64)) << Name;
    EXPECT_EQ(Thumbnails.at(0), Thumbnails.at(1)) << Name;
    EXPECT_EQ(Thumbnails.at(2), Thumbnails.at(1)) << Name;
  }
}

// The widths are made side by side; an encode that fails ends the call with the encoder's error,
// whatever else is still being made.
TEST(MakeThumbnailsTest, AFailedEncodeIsReported) {
  const int WIDTHS[] = {640, 320, 160};
  EXPECT_THROW(MakeThumbnails(Encode(Quadrants(1600, 1200)), WIDTHS, 101, MAX_PIXELS),
               Photo::EThumbnailError);
}

TEST(MakeThumbnailsTest, RefusesWhatTheCheckRefuses) {
  const int WIDTHS[] = {64};
  EXPECT_THROW(MakeThumbnails("GIF89a", WIDTHS, 82, MAX_PIXELS), Photo::EJpegRefused);
  EXPECT_THROW(MakeThumbnails(Encode(Quadrants(96, 64)), WIDTHS, 82, 1000), Photo::EJpegRefused);
}

}  // namespace
