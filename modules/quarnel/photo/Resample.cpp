#include "Resample.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>

// The resizer's functions are this file's own.
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb_image_resize.h>

namespace Photo {

void ResampleBand(const TPlane& AFrom, TPlane& ATo, int ABand) {
  // The input ends with the span's last sample, so the edges clamp there.
  const int Columns = static_cast<int>(std::ceil(AFrom.SpanX));
  const int Rows = static_cast<int>(std::ceil(AFrom.SpanY));
  const double XScale = ATo.Width / AFrom.SpanX;
  const double YScale = ATo.Height / AFrom.SpanY;
  // The band's input: the rows its filter reaches (two output rows each way), and a margin.
  const int Margin = static_cast<int>(std::ceil(2 / std::min(YScale, 1.0))) + 2;
  const int Bands = BandsOf(ATo.Height);
  const int Top = static_cast<int>(static_cast<std::int64_t>(ABand) * ATo.Height / Bands);
  const int Count =
      static_cast<int>(static_cast<std::int64_t>(ABand + 1) * ATo.Height / Bands) - Top;
  const int First = std::max(0, static_cast<int>(std::floor(Top / YScale)) - Margin);
  const int Last = std::min(Rows, static_cast<int>(std::ceil((Top + Count) / YScale)) + Margin);
  // The band's output row 0 is the picture's row `Top`: the offset maps it onto input row
  // `First` of the band.
  if (stbir_resize_subpixel(
          AFrom.Row(First), Columns, Last - First, static_cast<int>(AFrom.Stride()), ATo.Row(Top),
          ATo.Width, Count, static_cast<int>(ATo.Stride()), STBIR_TYPE_UINT8, AFrom.Channels,
          STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM,
          STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr, static_cast<float>(XScale),
          static_cast<float>(YScale), 0, static_cast<float>(Top - First * YScale)) == 0)
    throw std::bad_alloc();
}

TPlane Resample(const TPlane& AFrom, int AWidth, int AHeight) {
  TPlane To(AWidth, AHeight, AFrom.Channels);
  for (int Band = 0; Band < BandsOf(AHeight); ++Band) ResampleBand(AFrom, To, Band);
  return To;
}

}  // namespace Photo
