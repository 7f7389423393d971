// The thumbnail maker's resample: one plane of 8-bit samples (luma or one colour) made larger or
// smaller by stb_image_resize, over the part of the plane the picture covers. A pure function:
// any thread may call it, several at once; each call allocates its own work space.
#pragma once

#include <cstddef>
#include <vector>

namespace Photo {

// One plane of samples, row after row. The picture spans `SpanX` x `SpanY` of them: the whole
// plane, or less where a decoder padded it; a fraction of a sample where a subsampled colour
// plane covers an odd number of pixels.
struct TPlane {
  int Width = 0;
  int Height = 0;
  double SpanX = 0;
  double SpanY = 0;
  std::vector<unsigned char> Bytes;

  TPlane() = default;
  TPlane(int AWidth, int AHeight)
      : Width(AWidth),
        Height(AHeight),
        SpanX(AWidth),
        SpanY(AHeight),
        Bytes(static_cast<std::size_t>(AWidth) * AHeight) {}
  unsigned char* Row(int AY) { return Bytes.data() + static_cast<std::size_t>(AY) * Width; }
  const unsigned char* Row(int AY) const {
    return Bytes.data() + static_cast<std::size_t>(AY) * Width;
  }
};

// The picture `AFrom` spans resampled to `AWidth` x `AHeight` (each at least 1) with a
// Catmull-Rom filter, which keeps the detail a full-quality resize keeps (stretched over every
// input sample an output sample covers when shrinking). Edges repeat the outermost samples of the
// span, never the padding. Throws `std::bad_alloc` when the work space cannot be had.
TPlane Resample(const TPlane& AFrom, int AWidth, int AHeight);

}  // namespace Photo
