#include "Resample.h"

#include <cmath>
#include <new>

// The resizer's functions are this file's own.
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb_image_resize.h>

namespace Photo {

TPlane Resample(const TPlane& AFrom, int AWidth, int AHeight) {
  // The input ends with the span's last sample, so the edges clamp there; a fractional span
  // leaves out the part of that sample beyond the picture.
  const int Columns = static_cast<int>(std::ceil(AFrom.SpanX));
  const int Rows = static_cast<int>(std::ceil(AFrom.SpanY));
  TPlane To(AWidth, AHeight);
  if (stbir_resize_region(
          AFrom.Bytes.data(), Columns, Rows, AFrom.Width, To.Bytes.data(), AWidth, AHeight, AWidth,
          STBIR_TYPE_UINT8, 1, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_EDGE_CLAMP,
          STBIR_FILTER_CATMULLROM, STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr, 0, 0,
          static_cast<float>(AFrom.SpanX / Columns), static_cast<float>(AFrom.SpanY / Rows)) == 0)
    throw std::bad_alloc();
  return To;
}

}  // namespace Photo
