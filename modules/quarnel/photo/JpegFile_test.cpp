// The header check against whole, cut and altered JPEGs, and metadata stripping judged by
// exiftool on photos that carry what a camera writes: what must go is gone, the orientation
// stays, and the pixels decode exactly as before.
#include "JpegFile.h"

#include <gtest/gtest.h>

#include "PhotoFixtures.h"

namespace {

using Photo::CheckJpeg;
using Photo::EJpegRefused;
using Photo::StripMetadata;
using namespace Photo::testing;

// Far above the 96 x 64 = 6144 pixels of the fixtures, so a refusal in a test that passes this
// limit has a cause other than size, unless the test forges the size itself.
constexpr std::uint64_t MAX_PIXELS = 50'000'000;

std::string Stripped(const std::string& AJpeg) {
  rtl::TStringStream Out;
  StripMetadata(AJpeg, Out);
  return Out.DataString();
}

// `AJpeg` with its frame header declaring `AWidth` x `AHeight`.
std::string WithFrameSize(std::string AJpeg, int AWidth, int AHeight) {
  // Finds SOF0 only, so `AJpeg` must be baseline: a progressive file has no such marker to find.
  // From the marker, two bytes of length and one of precision come first, which puts the height at
  // +5 and the width at +7, both big-endian; 64000 is stored as FA 00.
  const std::size_t Frame = AJpeg.find("\xFF\xC0");
  AJpeg[Frame + 5] = static_cast<char>(AHeight >> 8);
  AJpeg[Frame + 6] = static_cast<char>(AHeight & 0xFF);
  AJpeg[Frame + 7] = static_cast<char>(AWidth >> 8);
  AJpeg[Frame + 8] = static_cast<char>(AWidth & 0xFF);
  return AJpeg;
}

// `AJpeg` with `ASegment` (marker, length and payload) right after its JFIF segment.
std::string WithSegment(const std::string& AJpeg, const std::string& ASegment) {
  // Relies on the JFIF segment following SOI directly, with its length at offsets 4 and 5. That
  // length counts its own two bytes, so the segment ends at 4 + length: a length of 16 gives 20.
  // The casts keep a byte above 0x7F from turning negative.
  const std::size_t AfterJfif =
      4 + (static_cast<unsigned char>(AJpeg[4]) << 8 | static_cast<unsigned char>(AJpeg[5]));
  return AJpeg.substr(0, AfterJfif) + ASegment + AJpeg.substr(AfterJfif);
}

std::string Segment(char AMarker, const std::string& APayload) {
  // The length field counts itself but not the marker: the 11 bytes of "Ducky owner" give 13,
  // stored as 00 0D. Two bytes hold it, so a payload may have at most 65533 bytes.
  const std::size_t Length = APayload.size() + 2;
  return std::string{'\xFF', AMarker, static_cast<char>(Length >> 8),
                     static_cast<char>(Length & 0xFF)} +
         APayload;
}

// The bytes from the first scan on, which stripping keeps unchanged.
std::string ImageData(const std::string& AJpeg) { return AJpeg.substr(AJpeg.find("\xFF\xDA")); }

const std::string BASELINE = Encode(Quadrants(96, 64));
const std::string PROGRESSIVE = Encode(Quadrants(96, 64), 90, true);

TEST(CheckJpegTest, TakesBaselineProgressiveAndGrayWithTheirSize) {
  TImage Gray{40, 30, 1, std::vector<unsigned char>(40 * 30, 128)};
  for (const auto& [Label, Jpeg, Width, Height] :
       {std::tuple{"baseline", BASELINE, 96, 64}, std::tuple{"progressive", PROGRESSIVE, 96, 64},
        std::tuple{"gray", Encode(Gray), 40, 30}}) {
    const Photo::TJpegHeader Header = CheckJpeg(Jpeg, MAX_PIXELS);
    EXPECT_EQ(Header.Width, Width) << Label;
    EXPECT_EQ(Header.Height, Height) << Label;
    EXPECT_EQ(Header.Orientation, 1) << Label;
  }
}

// The decoder skips bytes that are no marker between segments, with a warning; so do the check
// and stripping, which leaves them out.
TEST(CheckJpegTest, StrayBytesBetweenSegmentsAreSkippedAsTheDecoderSkipsThem) {
  // "abc" holds no 0xFF, so the walker's search for the next marker passes over it, and since
  // stripping writes whole segments only, the result is the untouched file again.
  const std::string Stray = WithSegment(BASELINE, "abc");
  EXPECT_EQ(CheckJpeg(Stray, MAX_PIXELS).Width, 96);
  EXPECT_EQ(Stripped(Stray), BASELINE);
}

TEST(CheckJpegTest, RefusesWithWhatItFound) {
  const std::size_t Scan = BASELINE.find("\xFF\xDA");
  std::string Lossless = BASELINE;
  // SOF3 still counts as a frame header, so the walker and the pixel limit let it through and the
  // refusal comes from the decoder. The text expected below is therefore the decoder's own
  // wording.
  Lossless[Lossless.find("\xFF\xC0") + 1] = '\xC3';
  const struct {
    const char* Label;
    std::string Bytes;
    std::uint64_t MaxPixels;
    std::string Description;
  } CASES[] = {
      {"empty", "", MAX_PIXELS, "not a JPEG"},
      {"a GIF", "GIF89a\x01\0\x01\0", MAX_PIXELS, "not a JPEG"},
      {"a PNG", "\x89PNG\r\n\x1A\n", MAX_PIXELS, "not a JPEG"},
      {"SOI alone", "\xFF\xD8", MAX_PIXELS, "truncated header"},
      {"cut in the JFIF segment", BASELINE.substr(0, 10), MAX_PIXELS, "truncated header"},
      {"cut before the scan", BASELINE.substr(0, Scan), MAX_PIXELS, "truncated header"},
      {"cut in the scan header", BASELINE.substr(0, Scan + 6), MAX_PIXELS, "truncated header"},
      {"tables then EOI", BASELINE.substr(0, Scan) + "\xFF\xD9", MAX_PIXELS, "truncated header"},
      {"64000 x 64000", WithFrameSize(BASELINE, 64000, 64000), MAX_PIXELS,
       "64000 x 64000 is more than --max-pixels"},
      {"one pixel over", BASELINE, 96 * 64 - 1, "96 x 64 is more than --max-pixels"},
      {"lossless", Lossless, MAX_PIXELS, "Unsupported JPEG process: SOF type 0xc3"},
  };
  // The truncated cases take different paths: a cut inside a segment overruns its declared length,
  // a cut before the scan leaves no marker to find, and an EOI ahead of the scan is refused by
  // name.
  for (const auto& Case : CASES) {
    try {
      CheckJpeg(Case.Bytes, Case.MaxPixels);
      ADD_FAILURE() << Case.Label << ": taken";
    } catch (const EJpegRefused& E) {
      EXPECT_EQ(E.Message(), Case.Description) << Case.Label;
    }
  }
  // The limit is inclusive: 6144 pixels pass a limit of 6144, while the case above with 6143 is
  // refused.
  EXPECT_NO_THROW(CheckJpeg(BASELINE, 96 * 64)) << "exactly the limit";
}

// Each orientation: exiftool finds none of the camera's personal data on the stored photo,
// the same orientation, and the compressed image data and decoded pixels unchanged.
class StripMetadataTest : public ::testing::TestWithParam<int> {
 protected:
  rtl::testing::TTempDir FDir;
};

TEST_P(StripMetadataTest, DropsPersonalDataKeepsOrientationAndPixels) {
  const int Orientation = GetParam();
  const std::string Camera = WithCameraMetadata(PROGRESSIVE, Orientation, FDir);
  const auto Before = ExifTags(Camera, FDir);
  // These assertions prove that the input carries each kind of data; without them the checks for
  // absence below could pass on a photo that never had any.
  ASSERT_TRUE(Before.contains("GPS:GPSLatitude"));
  ASSERT_TRUE(Before.contains("ExifIFD:SerialNumber"));
  ASSERT_TRUE(Before.contains("Canon:SerialNumber"));
  ASSERT_TRUE(Before.contains("XMP-dc:Creator"));
  ASSERT_TRUE(Before.contains("IPTC:By-line"));
  ASSERT_TRUE(Before.contains("File:Comment"));

  const std::string Photo = Stripped(Camera);
  const auto After = ExifTags(Photo, FDir);
  for (const auto& [Tag, Value] : After) {
    const std::string Group = Tag.substr(0, Tag.find(':'));
    EXPECT_TRUE(Group == "File" || Group == "JFIF" || Group == "IFD0" || Group == "Composite")
        << Tag << " = " << Value;
    // The group check alone is not enough: exiftool derives Composite tags from others, so a
    // position could show up there under an allowed group.
    EXPECT_EQ(Tag.find("Serial"), std::string::npos) << Tag;
    EXPECT_EQ(Tag.find("GPS"), std::string::npos) << Tag;
  }
  // Needs its own check because exiftool reports the comment in the File group, which the loop
  // allows.
  EXPECT_FALSE(After.contains("File:Comment"));
  if (Orientation == 0) {
    EXPECT_FALSE(After.contains("IFD0:Orientation"));
  } else {
    EXPECT_EQ(After.at("IFD0:Orientation"), std::to_string(Orientation));
  }
  // `Photo` here is both the local string and the namespace; before `::` the lookup ignores
  // variables, so the call still reaches the namespace.
  EXPECT_EQ(Photo::ReadOrientation(Photo), Orientation == 0 ? 1 : Orientation);
  EXPECT_EQ(ImageData(Photo), ImageData(Camera));
  EXPECT_EQ(Decode(Photo), Decode(Camera));
}

// The end of `Range` is exclusive, so this runs 0 to 8, where 0 stands for a photo without an
// Orientation tag.
INSTANTIATE_TEST_SUITE_P(Orientations, StripMetadataTest, ::testing::Range(0, 9),
                         [](const auto& AInfo) {
                           return AInfo.param == 0 ? std::string("NoOrientation")
                                                   : "Orientation" + std::to_string(AInfo.param);
                         });

TEST(StripMetadataTest, KeepsWhatThePictureNeedsByteForByte) {
  // The explicit length keeps the NUL inside the literal, which would otherwise end the string
  // there: 11 letters, the NUL and two more bytes make 14. `KeepsSegment` compares the identifier
  // with its NUL.
  const std::string Icc = Segment('\xE2', std::string("ICC_PROFILE\0\x01\x01", 14) + "profile");
  const std::string Adobe = Segment('\xEE', std::string("Adobe\0\x64\0\0\0\0\x01", 12));
  const std::string Photo = WithSegment(BASELINE, Icc + Adobe);
  EXPECT_EQ(Stripped(Photo), Photo);
}

TEST(StripMetadataTest, DropsOtherApplicationSegmentsAndWhatFollowsTheImage) {
  // The same APP2 marker as an ICC profile, so only the payload's identifier decides that this one
  // goes.
  const std::string Mpf = Segment('\xE2', std::string("MPF\0MM", 6));
  const std::string Ducky = Segment('\xEC', "Ducky owner");
  const std::string Appended = WithSegment(PROGRESSIVE, Mpf + Ducky) + BASELINE;
  EXPECT_EQ(Stripped(Appended), PROGRESSIVE);
}

TEST(StripMetadataTest, KeepsImageDataCutShortAsItCame) {
  // The cut takes the EOI and the end of the scan, which must be longer than 40 bytes. The walker
  // then runs the scan to the end of the data, and finding no further marker is accepted because a
  // scan was seen.
  const std::string Cut = BASELINE.substr(0, BASELINE.size() - 40);
  EXPECT_EQ(Stripped(WithSegment(Cut, Segment('\xFE', "a comment"))), Cut);
}

TEST(StripMetadataTest, RefusesWhatIsNoJpeg) {
  EXPECT_THROW(Stripped("GIF89a"), EJpegRefused);
  // Ends before any scan, so there is no image data worth keeping and the cut is an error. The SOI
  // has already been written to the stream by then.
  EXPECT_THROW(Stripped(BASELINE.substr(0, 30)), EJpegRefused);
}

TEST(ReadOrientationTest, ReadsNothingFromBrokenExif) {
  // In order: a value above 8, an IFD offset of 65535 in an 8-byte block, five entries promised
  // with none present, and a little-endian entry with 4 of its 12 bytes. Each makes
  // `ExifOrientation` return nothing, which becomes 1.
  for (const std::string& Tiff :
       {std::string("MM\0\x2A\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x09\0\0", 22),  // 9
        std::string("MM\0\x2A\0\0\xFF\xFF", 8),                      // IFD beyond the block
        std::string("MM\0\x2A\0\0\0\x08\0\x05", 10),                 // entries beyond the block
        std::string("II\x2A\0\x08\0\0\0\x01\0\x12\x01\x04\0", 14)})  // cut inside the entry
    EXPECT_EQ(Photo::ReadOrientation(
                  WithSegment(BASELINE, Segment('\xE1', std::string("Exif\0\0", 6) + Tiff))),
              1);
  // The walker's constructor throws here, and `ReadOrientation` turns that into the default.
  EXPECT_EQ(Photo::ReadOrientation("not a JPEG"), 1);
}

}  // namespace
