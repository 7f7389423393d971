// Test photos for the photo code's tests, made at run time: pixels drawn here and encoded by
// TurboJPEG, metadata written into them by exiftool, and what exiftool and ImageMagick, the
// independent judges, read back. For tests only; each call works in files of its own.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "rtl/TestFiles.h"

namespace Photo::testing {

// Decoded pixels, RGB or gray, row after row.
struct TImage {
  int Width = 0;
  int Height = 0;
  int Channels = 3;
  std::vector<unsigned char> Pixels;

  bool operator==(const TImage&) const = default;
  // The pixel at (`AX`, `AY`); for gray, the one value three times.
  std::vector<int> At(int AX, int AY) const;
};

// A `AWidth` x `AHeight` picture of four flat quadrants (red top left, green top right, blue
// bottom left, white bottom right) with a gentle gradient in each, so the pixels decode to
// something other than flat blocks.
TImage Quadrants(int AWidth, int AHeight);

// `AImage` encoded at `AQuality` with 4:2:0 sampling (gray: one component), progressive on
// request. Throws `std::runtime_error` when TurboJPEG cannot.
std::string Encode(const TImage& AImage, int AQuality = 90, bool AProgressive = false);
// The full-size RGB decode of `AJpeg` (gray stays gray). Throws `std::runtime_error`.
TImage Decode(const std::string& AJpeg);

// Runs `AArgs` (a program and its arguments) and returns what it wrote to stdout. Throws
// `std::runtime_error` with its stderr when it fails.
std::string RunTool(const std::vector<std::string>& AArgs);

// Writes `AJpeg` to `ADir`, lets exiftool add a camera's metadata (make, model, body serial
// number, a Canon maker note with its serial number, GPS position, XMP creator, IPTC by-line,
// a comment) and the Exif `AOrientation` (0: none), and returns the file's new bytes.
std::string WithCameraMetadata(const std::string& AJpeg, int AOrientation,
                               const rtl::testing::TTempDir& ADir);

// What exiftool reads in `AJpeg` ("-G1 -a -n"): "Group:Tag" to value, without the file
// system's own tags.
std::map<std::string, std::string> ExifTags(const std::string& AJpeg,
                                            const rtl::testing::TTempDir& ADir);
// exiftool's table of `AJpeg` as a person reads it ("-G1 -a", groups and printed values).
std::string ExifTable(const std::string& AJpeg, const rtl::testing::TTempDir& ADir);

// What ImageMagick shows of `AJpeg` turned upright by its orientation and, when `AWidth` is
// not 0, resized to that width.
TImage ImageMagickUpright(const std::string& AJpeg, int AWidth, const rtl::testing::TTempDir& ADir);

}  // namespace Photo::testing
