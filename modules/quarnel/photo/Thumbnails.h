// The thumbnail maker: every width a store keeps of a photo, made from one decode of it. The
// decoder's DCT scaling does most of the shrinking, so a photo never needs a full-size pixel
// buffer unless a width asks for one; a resample makes the exact width. A pure function of
// its arguments: any thread may call it, several at once, each call with buffers of its own and
// up to 4 threads of its own, all ended before it returns.
//
//   const int WIDTHS[] = {160, 320, 640};
//   std::vector<std::string> Files = Photo::MakeThumbnails(Jpeg, WIDTHS, 82, 50'000'000);
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rtl/SysUtils.h"

namespace Photo {

// The photo's compressed data could not be decoded, or a thumbnail could not be encoded.
class EThumbnailError : public rtl::Exception {
 public:
  using rtl::Exception::Exception;
  ~EThumbnailError() override;
};

// Makes one JPEG per width of `AWidths` (each at least 1), in the same order, from the JPEG
// `AData`: turned upright by its Exif orientation, so that the width is the width a viewer
// sees, and as wide as asked or, never upscaled, as wide as the photo itself; the height
// keeps the photo's proportions. The photo is decoded once, scaled by the decoder to the
// smallest size at least as wide as the largest width needs, and each thumbnail resampled
// from that. Each is encoded at `AQuality` (1 to 100), without colour subsampling and with no
// metadata. Corrupt compressed
// data that the decoder can read past gives thumbnails of what it read. Throws
// `EJpegRefused` when `AData` fails `CheckJpeg` with `AMaxPixels`, and `EThumbnailError` with
// the decoder's message when it cannot decode or encode.
std::vector<std::string> MakeThumbnails(std::string_view AData, std::span<const int> AWidths,
                                        int AQuality, std::uint64_t AMaxPixels);

}  // namespace Photo
