// The thumbnail maker's resample: one plane of 8-bit samples (luma or one colour) made larger or
// smaller with a Catmull-Rom filter, separably, rows first. A pure function: any thread may call
// it, several at once; it holds one row of the input's width as work space.
#pragma once

#include <cstddef>
#include <vector>

namespace Photo {

// One plane of samples, row after row. The picture spans `SpanX` x `SpanY` of them: the whole
// plane, or less where a decoder padded it to whole blocks; a fraction of a sample where a
// subsampled colour plane covers an odd number of pixels.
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

// The picture `AFrom` spans resampled to `AWidth` x `AHeight` (each at least 1). Catmull-Rom is
// sharp enough to keep the detail that a full-quality resize keeps; when shrinking, it is stretched
// over as many input samples as one output sample covers, so every input sample counts. Edges
// repeat the outermost samples.
TPlane Resample(const TPlane& AFrom, int AWidth, int AHeight);

}  // namespace Photo
