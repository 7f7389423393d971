#include "Thumbnails.h"

#include <stb_image_resize.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "JpegFile.h"
#include "TurboJpeg.h"

namespace Photo {

EThumbnailError::~EThumbnailError() = default;

namespace {

// Pixels of one picture, row after row, `Channels` bytes each (1 gray, 3 RGB, 4 CMYK).
struct TPixels {
  int Width = 0;
  int Height = 0;
  int Channels = 3;
  std::vector<unsigned char> Bytes;

  TPixels(int AWidth, int AHeight, int AChannels)
      : Width(AWidth),
        Height(AHeight),
        Channels(AChannels),
        Bytes(static_cast<std::size_t>(AWidth) * AHeight * AChannels) {}
  unsigned char* At(int AX, int AY) {
    return Bytes.data() + (static_cast<std::size_t>(AY) * Width + AX) * Channels;
  }
  const unsigned char* At(int AX, int AY) const {
    return Bytes.data() + (static_cast<std::size_t>(AY) * Width + AX) * Channels;
  }
};

// The smallest of the decoder's scaling factors, none above 1, that makes `AWidth` at least
// `ANeeded`.
tjscalingfactor DecodeScale(int AWidth, int ANeeded) {
  int Count = 0;
  const tjscalingfactor* Factors = tjGetScalingFactors(&Count);
  tjscalingfactor Best{1, 1};
  for (int Index = 0; Factors != nullptr && Index < Count; ++Index) {
    const tjscalingfactor Factor = Factors[Index];
    if (Factor.num > Factor.denom) continue;
    const int Scaled = TJSCALED(AWidth, Factor);
    if (Scaled >= ANeeded && Scaled < TJSCALED(AWidth, Best)) Best = Factor;
  }
  return Best;
}

// Adobe's CMYK, stored inverted, as RGB.
TPixels RgbOfCmyk(const TPixels& ACmyk) {
  TPixels Rgb(ACmyk.Width, ACmyk.Height, 3);
  const std::size_t Count = static_cast<std::size_t>(ACmyk.Width) * ACmyk.Height;
  for (std::size_t Index = 0; Index < Count; ++Index) {
    const unsigned char* From = ACmyk.Bytes.data() + Index * 4;
    for (int Channel = 0; Channel < 3; ++Channel)
      Rgb.Bytes[Index * 3 + Channel] = static_cast<unsigned char>(From[Channel] * From[3] / 255);
  }
  return Rgb;
}

// Output rows resampled in one call. The resampler sets up each axis at a cost of its input
// length times its output length, which a tall, narrow photo (decoded at full size, since it is
// no wider than a thumbnail) would make quadratic; in bands its cost grows with the rows alone.
constexpr int BAND_ROWS = 512;

// Catmull-Rom: sharper than the resampler's default, so a thumbnail keeps the detail that a
// full-quality resize of the photo keeps. Each band of output rows is made from the input rows
// it reaches (the filter's two output pixels each way, and a margin), so bands meet seamlessly.
TPixels Resample(const TPixels& AFrom, int AWidth, int AHeight) {
  TPixels To(AWidth, AHeight, AFrom.Channels);
  const float XScale = static_cast<float>(AWidth) / static_cast<float>(AFrom.Width);
  const float YScale = static_cast<float>(AHeight) / static_cast<float>(AFrom.Height);
  const int Margin = static_cast<int>(std::ceil(2 / std::min(YScale, 1.0f))) + 2;
  for (int Top = 0; Top < AHeight; Top += BAND_ROWS) {
    const int Rows = std::min(BAND_ROWS, AHeight - Top);
    const int First =
        std::max(0, static_cast<int>(std::floor(static_cast<float>(Top) / YScale)) - Margin);
    const int Last =
        std::min(AFrom.Height,
                 static_cast<int>(std::ceil(static_cast<float>(Top + Rows) / YScale)) + Margin);
    // The band's output row 0 is the picture's row `Top`: the shift maps it onto input row
    // `First` of the band.
    if (!stbir_resize_subpixel(AFrom.At(0, First), AFrom.Width, Last - First, 0, To.At(0, Top),
                               AWidth, Rows, 0, STBIR_TYPE_UINT8, AFrom.Channels,
                               STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_EDGE_CLAMP,
                               STBIR_FILTER_CATMULLROM, STBIR_FILTER_CATMULLROM,
                               STBIR_COLORSPACE_LINEAR, nullptr, XScale, YScale, 0,
                               static_cast<float>(Top) - static_cast<float>(First) * YScale))
      throw EThumbnailError("the resampler could not allocate its buffers");
  }
  return To;
}

// Where the pixel (`AX`, `AY`) of the upright picture lies in a `AWidth` x `AHeight` picture
// stored under the Exif orientation `AOrientation`.
std::pair<int, int> StoredAt(int AOrientation, int AX, int AY, int AWidth, int AHeight) {
  switch (AOrientation) {
    case 2:  // mirrored
      return {AWidth - 1 - AX, AY};
    case 3:  // turned half round
      return {AWidth - 1 - AX, AHeight - 1 - AY};
    case 4:  // mirrored upside down
      return {AX, AHeight - 1 - AY};
    case 5:  // transposed
      return {AY, AX};
    case 6:  // stored a quarter turn anticlockwise
      return {AY, AHeight - 1 - AX};
    case 7:  // transversed
      return {AWidth - 1 - AY, AHeight - 1 - AX};
    case 8:  // stored a quarter turn clockwise
      return {AWidth - 1 - AY, AX};
    default:
      return {AX, AY};
  }
}

// `AFrom` as it shows upright under the Exif orientation `AOrientation` (5 to 8 swap the
// sides).
TPixels Upright(const TPixels& AFrom, int AOrientation) {
  const bool Turned = AOrientation >= 5;
  TPixels To(Turned ? AFrom.Height : AFrom.Width, Turned ? AFrom.Width : AFrom.Height,
             AFrom.Channels);
  for (int Y = 0; Y < To.Height; ++Y) {
    for (int X = 0; X < To.Width; ++X) {
      const auto [FromX, FromY] = StoredAt(AOrientation, X, Y, AFrom.Width, AFrom.Height);
      std::copy_n(AFrom.At(FromX, FromY), AFrom.Channels, To.At(X, Y));
    }
  }
  return To;
}

std::string Encode(void* ACompressor, const TPixels& APixels, int AQuality) {
  const bool Gray = APixels.Channels == 1;
  unsigned char* Buffer = nullptr;
  unsigned long Size = 0;
  const int Status = tjCompress2(ACompressor, APixels.Bytes.data(), APixels.Width, 0,
                                 APixels.Height, Gray ? TJPF_GRAY : TJPF_RGB, &Buffer, &Size,
                                 Gray ? TJSAMP_GRAY : TJSAMP_420, AQuality, 0);
  const TTurboBuffer Owner(Buffer);
  if (Status != 0) throw EThumbnailError(TurboMessage(ACompressor));
  return std::string(reinterpret_cast<const char*>(Buffer), Size);
}

}  // namespace

std::vector<std::string> MakeThumbnails(std::string_view AData, std::span<const int> AWidths,
                                        int AQuality, std::uint64_t AMaxPixels) {
  const TJpegHeader Header = CheckJpeg(AData, AMaxPixels);
  const bool Turned = Header.Orientation >= 5;
  const std::int64_t ShownWidth = Turned ? Header.Height : Header.Width;
  const std::int64_t ShownHeight = Turned ? Header.Width : Header.Height;
  int Needed = 1;
  for (const int Width : AWidths)
    Needed = std::max(Needed, static_cast<int>(std::min<std::int64_t>(Width, ShownWidth)));

  // One decode for every width, scaled to what the widest needs.
  const tjscalingfactor Scale = DecodeScale(static_cast<int>(ShownWidth), Needed);
  const int Channels = Header.Colors == TJpegColors::Gray   ? 1
                       : Header.Colors == TJpegColors::Cmyk ? 4
                                                            : 3;
  TPixels Decoded(TJSCALED(Header.Width, Scale), TJSCALED(Header.Height, Scale), Channels);
  {
    const TTurboHandle Decoder = MakeTurboHandle(false);
    const int Format = Channels == 1 ? TJPF_GRAY : Channels == 4 ? TJPF_CMYK : TJPF_RGB;
    // Past its scan limit a progressive photo is refused rather than decoded for ever. Plain
    // upsampling of the colour planes costs less, and the resample smooths them anyway.
    if (tjDecompress2(Decoder.get(), reinterpret_cast<const unsigned char*>(AData.data()),
                      static_cast<unsigned long>(AData.size()), Decoded.Bytes.data(), Decoded.Width,
                      0, Decoded.Height, Format, TJFLAG_LIMITSCANS | TJFLAG_FASTUPSAMPLE) != 0 &&
        tjGetErrorCode(Decoder.get()) == TJERR_FATAL)
      throw EThumbnailError(TurboMessage(Decoder.get()));
  }
  if (Channels == 4) Decoded = RgbOfCmyk(Decoded);

  // Widest first, each resampled from the one before it (or from the decode), so that the
  // narrower widths cost a fraction of a resample of the whole decode.
  std::vector<std::size_t> Order(AWidths.size());
  for (std::size_t Index = 0; Index < Order.size(); ++Index) Order[Index] = Index;
  std::sort(Order.begin(), Order.end(),
            [&](std::size_t A, std::size_t B) { return AWidths[A] > AWidths[B]; });
  const TTurboHandle Compressor = MakeTurboHandle(true);
  std::vector<std::string> Thumbnails(AWidths.size());
  TPixels Source = std::move(Decoded);
  for (const std::size_t Index : Order) {
    const std::int64_t ThumbWidth = std::min<std::int64_t>(AWidths[Index], ShownWidth);
    const std::int64_t ThumbHeight =
        std::max<std::int64_t>(1, (ShownHeight * ThumbWidth + ShownWidth / 2) / ShownWidth);
    const int StoredWidth = static_cast<int>(Turned ? ThumbHeight : ThumbWidth);
    const int StoredHeight = static_cast<int>(Turned ? ThumbWidth : ThumbHeight);
    if (StoredWidth != Source.Width || StoredHeight != Source.Height)
      Source = Resample(Source, StoredWidth, StoredHeight);
    Thumbnails[Index] =
        Header.Orientation > 1
            ? Encode(Compressor.get(), Upright(Source, Header.Orientation), AQuality)
            : Encode(Compressor.get(), Source, AQuality);
  }
  return Thumbnails;
}

}  // namespace Photo
