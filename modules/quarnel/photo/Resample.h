// The thumbnail maker's resample: one plane of 8-bit samples (luma, or the two colours side by
// side) made larger or smaller by stb_image_resize, over the part of the plane the picture covers.
// Pure functions: any thread may call them, several at once; each call allocates its own work
// space.
#pragma once

#include <cstddef>
#include <vector>

namespace Photo {

// One plane of pixels, row after row, each of `Channels` samples: 1 for luma, 2 for Cb and Cr
// side by side, which the resizer makes in one pass at the cost of little more than one. The
// picture spans `SpanX` x `SpanY` pixels: the whole plane, or less where a decoder padded it; a
// fraction of a pixel where a subsampled colour plane covers an odd number of pixels.
struct TPlane {
  int Width = 0;
  int Height = 0;
  int Channels = 1;
  double SpanX = 0;
  double SpanY = 0;
  std::vector<unsigned char> Bytes;

  TPlane() = default;
  TPlane(int AWidth, int AHeight, int AChannels = 1)
      : Width(AWidth),
        Height(AHeight),
        Channels(AChannels),
        SpanX(AWidth),
        SpanY(AHeight),
        Bytes(static_cast<std::size_t>(AWidth) * AHeight * AChannels) {}
  std::size_t Stride() const { return static_cast<std::size_t>(Width) * Channels; }
  unsigned char* Row(int AY) { return Bytes.data() + static_cast<std::size_t>(AY) * Stride(); }
  const unsigned char* Row(int AY) const {
    return Bytes.data() + static_cast<std::size_t>(AY) * Stride();
  }
};

// Output rows are resampled in bands of at most `MAX_BAND_ROWS`, all of about one height, each
// made from the input rows it reaches: the resizer sets up an axis at a cost of its input length
// times its output length, which a tall, narrow photo would make quadratic, and bands can be made
// side by side. Each band sets up its horizontal axis anew, so they are no more than that needs.
constexpr int MAX_BAND_ROWS = 256;
inline int BandsOf(int AHeight) { return (AHeight + MAX_BAND_ROWS - 1) / MAX_BAND_ROWS; }

// Makes the band `ABand` (of `BandsOf(ATo.Height)`) of `ATo` (of `AFrom`'s channels), which
// holds the picture `AFrom` spans resampled to `ATo`'s size (each side at least 1), with a
// Catmull-Rom filter, which keeps the detail a full-quality resize keeps (stretched over every
// input sample an output sample covers when shrinking). Edges repeat the outermost samples of the
// span, never the padding. Bands of one `ATo` may be made on several threads at once. Throws
// `std::bad_alloc` when the work space cannot be had.
void ResampleBand(const TPlane& AFrom, TPlane& ATo, int ABand);

// The picture `AFrom` spans resampled to `AWidth` x `AHeight`, band after band.
TPlane Resample(const TPlane& AFrom, int AWidth, int AHeight);

}  // namespace Photo
