// What the store does to a JPEG file without decoding its pixels: the header check that decides
// whether an upload is a photo at all, the orientation its Exif block declares, and the copy
// without personal metadata. Pure functions of the bytes they are given; any thread may call
// them, several at once.
//
//   const Photo::TJpegHeader Header = Photo::CheckJpeg(Bytes, 50'000'000);  // or throws
//   Photo::StripMetadata(Bytes, Out);  // Out: the same picture, no Exif, XMP, IPTC or comment
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rtl/Classes.h"
#include "rtl/SysUtils.h"

namespace Photo {

// The bytes are not a JPEG the store takes. `Message` is a description for the uploader, of
// the bytes alone ("not a JPEG", "truncated header", "64000 x 64000 is more than --max-pixels").
class EJpegRefused : public rtl::Exception {
 public:
  using rtl::Exception::Exception;
  ~EJpegRefused() override;
};

// How the decoder gives a photo's pixels.
enum class TJpegColors { Gray, Color, Cmyk };

// What the header check found.
struct TJpegHeader {
  int Width = 0;  // as stored, before any orientation is applied
  int Height = 0;
  int Orientation = 1;  // the Exif Orientation, 1 to 8; 1 when absent or unreadable
  TJpegColors Colors = TJpegColors::Color;
};

// Reads the header of the JPEG `AData` as the decoder does, up to its frame header. Throws
// `EJpegRefused` when it does not begin like a JPEG ("not a JPEG"), ends before its frame
// header ("truncated header"), declares more than `AMaxPixels` pixels ("W x H is more than
// --max-pixels"), or has a header the decoder refuses (its message, such as a lossless or
// 12-bit process).
TJpegHeader CheckJpeg(std::string_view AData, std::uint64_t AMaxPixels);

// The Exif Orientation (1 to 8) of the JPEG `AData`, 1 when it carries none, or a value out
// of range, or its Exif block cannot be read. Never throws.
int ReadOrientation(std::string_view AData);

// Writes to `AOut` the JPEG `AData` without the segments that carry personal data, and
// without anything after its end marker. Kept: JFIF (APP0), the ICC profile (APP2
// "ICC_PROFILE"), Adobe (APP14), every table and frame header, and the compressed image data
// byte for byte, so the pixels decode identically. Dropped: Exif and XMP (APP1), IPTC
// (APP13), comments, every other application segment, and trailing data (such as appended
// second images). When the photo declares an orientation, a minimal Exif block holding only
// that Orientation tag takes the place of the first Exif block, so the photo still shows
// upright. Throws `EJpegRefused` when `AData` is not a JPEG whose segments can be walked to
// the image data.
void StripMetadata(std::string_view AData, rtl::TStream& AOut);

}  // namespace Photo
