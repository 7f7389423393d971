#include "Resample.h"

#include <algorithm>
#include <cmath>

namespace Photo {

namespace {

// The Catmull-Rom kernel (the cubic with B = 0, C = 1/2).
double CatmullRom(double AX) {
  const double X = std::abs(AX);
  if (X < 1) return (1.5 * X - 2.5) * X * X + 1;
  if (X < 2) return ((-0.5 * X + 2.5) * X - 4) * X + 2;
  return 0;
}

// The filter of one axis: for each output sample, `Taps` input indices (clamped to the edges)
// with their weights, which add up to 1.
struct TAxis {
  int Taps = 0;
  std::vector<int> Index;
  std::vector<float> Weight;
};

// The filter of `ATo` output samples over `ASpan` of the `AFrom` input samples.
TAxis AxisOf(int AFrom, double ASpan, int ATo) {
  const double Scale = ATo / ASpan;
  const double Stretch = std::max(1.0, 1 / Scale);
  const double Support = 2 * Stretch;
  TAxis Axis;
  Axis.Taps = static_cast<int>(std::ceil(2 * Support)) + 1;
  Axis.Index.resize(static_cast<std::size_t>(ATo) * Axis.Taps);
  Axis.Weight.resize(Axis.Index.size());
  for (int Out = 0; Out < ATo; ++Out) {
    // Where the output sample's centre lies among the input samples' centres.
    const double Centre = (Out + 0.5) / Scale - 0.5;
    const int First = static_cast<int>(std::floor(Centre - Support)) + 1;
    double Sum = 0;
    for (int Tap = 0; Tap < Axis.Taps; ++Tap) Sum += CatmullRom((First + Tap - Centre) / Stretch);
    for (int Tap = 0; Tap < Axis.Taps; ++Tap) {
      const std::size_t At = static_cast<std::size_t>(Out) * Axis.Taps + Tap;
      Axis.Index[At] = std::clamp(First + Tap, 0, AFrom - 1);
      Axis.Weight[At] = static_cast<float>(CatmullRom((First + Tap - Centre) / Stretch) / Sum);
    }
  }
  return Axis;
}

}  // namespace

TPlane Resample(const TPlane& AFrom, int AWidth, int AHeight) {
  const TAxis Columns = AxisOf(AFrom.Width, AFrom.SpanX, AWidth);
  const TAxis Rows = AxisOf(AFrom.Height, AFrom.SpanY, AHeight);
  TPlane To(AWidth, AHeight);
  // Each output row: the input rows it reaches, weighted into one row of the input's width
  // (a loop the compiler vectorises), then that row resampled across.
  std::vector<float> Row(static_cast<std::size_t>(AFrom.Width));
  for (int Y = 0; Y < AHeight; ++Y) {
    std::fill(Row.begin(), Row.end(), 0.0f);
    for (int Tap = 0; Tap < Rows.Taps; ++Tap) {
      const std::size_t At = static_cast<std::size_t>(Y) * Rows.Taps + Tap;
      const float Weight = Rows.Weight[At];
      if (Weight == 0) continue;
      const unsigned char* From = AFrom.Row(Rows.Index[At]);
      for (int X = 0; X < AFrom.Width; ++X) Row[X] += Weight * From[X];
    }
    unsigned char* Out = To.Row(Y);
    for (int X = 0; X < AWidth; ++X) {
      const std::size_t At = static_cast<std::size_t>(X) * Columns.Taps;
      float Sum = 0;
      for (int Tap = 0; Tap < Columns.Taps; ++Tap)
        Sum += Columns.Weight[At + Tap] * Row[Columns.Index[At + Tap]];
      Out[X] = static_cast<unsigned char>(std::clamp(Sum, 0.0f, 255.0f) + 0.5f);
    }
  }
  return To;
}

}  // namespace Photo
