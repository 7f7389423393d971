#include "Thumbnails.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "JpegFile.h"
#include "Resample.h"
#include "TurboJpeg.h"

namespace Photo {

EThumbnailError::~EThumbnailError() = default;

namespace {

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

// Interleaved RGB (3 channels) or Adobe's CMYK, stored inverted (4), as the planes Y and CbCr
// of JFIF's YCbCr.
std::vector<TPlane> PlanesOf(const std::vector<unsigned char>& APixels, int AWidth, int AHeight,
                             int AChannels) {
  std::vector<TPlane> Planes;
  Planes.emplace_back(AWidth, AHeight);
  Planes.emplace_back(AWidth, AHeight, 2);
  const std::size_t Count = static_cast<std::size_t>(AWidth) * AHeight;
  auto Byte = [](float AValue) {
    return static_cast<unsigned char>(std::clamp(AValue, 0.0f, 255.0f) + 0.5f);
  };
  for (std::size_t Index = 0; Index < Count; ++Index) {
    const unsigned char* From = APixels.data() + Index * AChannels;
    const float Black = AChannels == 4 ? From[3] / 255.0f : 1.0f;
    const float R = From[0] * Black, G = From[1] * Black, B = From[2] * Black;
    Planes[0].Bytes[Index] = Byte(0.299f * R + 0.587f * G + 0.114f * B);
    Planes[1].Bytes[2 * Index] = Byte(-0.168736f * R - 0.331264f * G + 0.5f * B + 128);
    Planes[1].Bytes[2 * Index + 1] = Byte(0.5f * R - 0.418688f * G - 0.081312f * B + 128);
  }
  return Planes;
}

// The photo decoded at `AScale` as planes: Y alone for a gray photo, else Y and CbCr, each as
// large as the photo stores it (the colour smaller where it subsamples it). A photo
// stored as YCbCr or gray is decoded straight to its planes, which spares the decoder its colour
// conversion and upsampling, and the resampler the upsampled colour.
std::vector<TPlane> Decode(std::string_view AData, tjscalingfactor AScale) {
  const TTurboHandle Decoder = MakeTurboHandle(false);
  const auto* Data = reinterpret_cast<const unsigned char*>(AData.data());
  const auto Size = static_cast<unsigned long>(AData.size());
  // Corrupt data that the decoder reads past is only a warning, and what it read is kept.
  auto Check = [&](int AStatus) {
    if (AStatus != 0 && tjGetErrorCode(Decoder.get()) == TJERR_FATAL)
      throw EThumbnailError(TurboMessage(Decoder.get()));
  };
  int Width = 0, Height = 0, Subsampling = 0, Colorspace = 0;
  Check(tjDecompressHeader3(Decoder.get(), Data, Size, &Width, &Height, &Subsampling, &Colorspace));
  Width = TJSCALED(Width, AScale);
  Height = TJSCALED(Height, AScale);
  // Past its scan limit a progressive photo is refused rather than decoded for ever.
  if (Colorspace == TJCS_YCbCr || Colorspace == TJCS_GRAY) {
    const int Count = Colorspace == TJCS_GRAY ? 1 : 3;
    std::vector<TPlane> Planes;
    unsigned char* Rows[3] = {};
    int Strides[3] = {};
    for (int Index = 0; Index < Count; ++Index) {
      TPlane& Plane = Planes.emplace_back(tjPlaneWidth(Index, Width, Subsampling),
                                          tjPlaneHeight(Index, Height, Subsampling));
      // The planes are padded to whole blocks; a colour plane spans the picture subsampled.
      const bool Colour = Index > 0;
      Plane.SpanX = Colour ? Width * 8.0 / tjMCUWidth[Subsampling] : Width;
      Plane.SpanY = Colour ? Height * 8.0 / tjMCUHeight[Subsampling] : Height;
      Rows[Index] = Plane.Bytes.data();
      Strides[Index] = Plane.Width;
    }
    Check(tjDecompressToYUVPlanes(Decoder.get(), Data, Size, Rows, Width, Strides, Height,
                                  TJFLAG_LIMITSCANS));
    if (Count == 1) return Planes;
    TPlane Colour(Planes[1].Width, Planes[1].Height, 2);
    Colour.SpanX = Planes[1].SpanX;
    Colour.SpanY = Planes[1].SpanY;
    for (std::size_t Index = 0; Index < Planes[1].Bytes.size(); ++Index) {
      Colour.Bytes[2 * Index] = Planes[1].Bytes[Index];
      Colour.Bytes[2 * Index + 1] = Planes[2].Bytes[Index];
    }
    Planes.resize(1);
    Planes.push_back(std::move(Colour));
    return Planes;
  }
  const bool Cmyk = Colorspace == TJCS_CMYK || Colorspace == TJCS_YCCK;
  std::vector<unsigned char> Pixels(static_cast<std::size_t>(Width) * Height * (Cmyk ? 4 : 3));
  Check(tjDecompress2(Decoder.get(), Data, Size, Pixels.data(), Width, 0, Height,
                      Cmyk ? TJPF_CMYK : TJPF_RGB, TJFLAG_LIMITSCANS | TJFLAG_FASTUPSAMPLE));
  return PlanesOf(Pixels, Width, Height, Cmyk ? 4 : 3);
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
TPlane Upright(const TPlane& AFrom, int AOrientation) {
  const bool Turned = AOrientation >= 5;
  TPlane To(Turned ? AFrom.Height : AFrom.Width, Turned ? AFrom.Width : AFrom.Height,
            AFrom.Channels);
  const int Channels = AFrom.Channels;
  for (int Y = 0; Y < To.Height; ++Y) {
    unsigned char* Out = To.Row(Y);
    for (int X = 0; X < To.Width; ++X) {
      const auto [FromX, FromY] = StoredAt(AOrientation, X, Y, AFrom.Width, AFrom.Height);
      std::copy_n(AFrom.Row(FromY) + FromX * Channels, Channels, Out + X * Channels);
    }
  }
  return To;
}

// The planes of one picture, both of one size (Y alone, or Y and CbCr), encoded as a JPEG
// without subsampling: at a thumbnail's size a colour edge spans few pixels, and halving the
// colour planes would blur it. The encoder takes Cb and Cr apart.
std::string Encode(const std::vector<TPlane>& APlanes, int AQuality) {
  const TTurboHandle Compressor = MakeTurboHandle(true);
  const TPlane& Luma = APlanes[0];
  std::vector<unsigned char> Cb, Cr;
  if (APlanes.size() > 1) {
    const std::vector<unsigned char>& Colour = APlanes[1].Bytes;
    Cb.resize(Colour.size() / 2);
    Cr.resize(Colour.size() / 2);
    for (std::size_t Index = 0; Index < Cb.size(); ++Index) {
      Cb[Index] = Colour[2 * Index];
      Cr[Index] = Colour[2 * Index + 1];
    }
  }
  const unsigned char* Rows[3] = {Luma.Bytes.data(), Cb.data(), Cr.data()};
  const int Strides[3] = {Luma.Width, Luma.Width, Luma.Width};
  unsigned char* Buffer = nullptr;
  unsigned long Size = 0;
  const int Status = tjCompressFromYUVPlanes(
      Compressor.get(), Rows, Luma.Width, Strides, Luma.Height,
      APlanes.size() == 1 ? TJSAMP_GRAY : TJSAMP_444, &Buffer, &Size, AQuality, 0);
  const TTurboBuffer Owner(Buffer);
  if (Status != 0) throw EThumbnailError(TurboMessage(Compressor.get()));
  return std::string(reinterpret_cast<const char*>(Buffer), Size);
}

// The work of one call after the decode, as jobs: a band of one width's plane resampled, a plane
// a width takes over as it is, a width encoded. Each job waits only for jobs before it (the
// planes it reads, made by earlier jobs; the jobs reading the planes it changes), so that up to
// `MAX_THREADS` threads taking the jobs in order, the calling one among them, always finish them
// all: a width's encode runs while the narrower widths are still being resampled, and a narrow
// width's colour, made from the decode, beside the widest width's luma.
constexpr std::size_t MAX_THREADS = 4;
class TJobs {
 public:
  // `APlanes` planes to each of `AWidths` widths.
  TJobs(std::size_t AWidths, std::size_t APlanes)
      : FPlanes(APlanes), FLeft(AWidths * APlanes), FReaders(AWidths) {}

  // A job that makes part of the plane `APlane` of the width `AWidth` from `AFrom`, the plane
  // of the width `AFromWidth` or, with `DECODE`, the decode; `AMove` when it takes the decode
  // over, which waits for every job before it (those that may read it).
  static constexpr std::size_t DECODE = static_cast<std::size_t>(-1);
  void AddPart(std::size_t AWidth, std::size_t APlane, std::size_t AFromWidth, bool AMove,
               std::function<void()> ARun) {
    ++FLeft[AWidth * FPlanes + APlane];
    if (AFromWidth != DECODE) ++FReaders[AFromWidth];
    FJobs.push_back({AWidth, APlane, AFromWidth, AMove, std::move(ARun)});
  }
  // A job that changes the planes of `AWidth`: it waits for all of them, and for every job that
  // reads them.
  void AddWhole(std::size_t AWidth, std::function<void()> ARun) {
    FJobs.push_back({AWidth, DECODE, DECODE, false, std::move(ARun)});
  }

  // Runs every job and returns once all are done; throws what the first job to fail threw,
  // once every thread has stopped (the jobs after it are dropped).
  void Run() {
    FDone.assign(FJobs.size(), false);
    {
      std::vector<std::jthread> Helpers;
      for (std::size_t Index = 1; Index < std::min(FJobs.size(), MAX_THREADS); ++Index)
        Helpers.emplace_back([this] { Work(); });
      Work();
    }
    if (FFailure) std::rethrow_exception(FFailure);
  }

 private:
  struct TJob {
    std::size_t Width;
    std::size_t Plane;  // `DECODE` for every plane of the width
    std::size_t FromWidth;
    bool Move;
    std::function<void()> Run;
  };

  bool Made(std::size_t AWidth, std::size_t APlane) const {
    return FLeft[AWidth * FPlanes + APlane] == 0;
  }
  bool CanRun(std::size_t AIndex) const {
    const TJob& Job = FJobs[AIndex];
    if (Job.Plane == DECODE) {
      for (std::size_t Plane = 0; Plane < FPlanes; ++Plane)
        if (!Made(Job.Width, Plane)) return false;
      return FReaders[Job.Width] == 0;
    }
    if (Job.Move) return std::all_of(FDone.begin(), FDone.begin() + AIndex, std::identity());
    return Job.FromWidth == DECODE || Made(Job.FromWidth, Job.Plane);
  }

  void Work() {
    std::unique_lock Lock(FMutex);
    while (FNext < FJobs.size() && !FFailure) {
      const std::size_t Index = FNext++;
      FChanged.wait(Lock, [&] { return FFailure || CanRun(Index); });
      if (FFailure) break;
      Lock.unlock();
      std::exception_ptr Failure;
      try {
        FJobs[Index].Run();
      } catch (...) {
        Failure = std::current_exception();
      }
      Lock.lock();
      if (Failure && !FFailure) FFailure = Failure;
      FDone[Index] = true;
      const TJob& Job = FJobs[Index];
      if (Job.Plane != DECODE) --FLeft[Job.Width * FPlanes + Job.Plane];
      if (Job.FromWidth != DECODE) --FReaders[Job.FromWidth];
      FChanged.notify_all();
    }
  }

  const std::size_t FPlanes;
  std::vector<TJob> FJobs;
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::size_t FNext = 0;              // guarded by FMutex, as the four below
  std::vector<std::size_t> FLeft;     // jobs left making each width's plane
  std::vector<std::size_t> FReaders;  // jobs left reading each width's planes
  std::vector<bool> FDone;            // by job
  std::exception_ptr FFailure;        // the first job's to fail
};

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
  std::vector<TPlane> Decoded = Decode(AData, DecodeScale(static_cast<int>(ShownWidth), Needed));

  // Widest first, each width's planes are made from the smallest picture made so far that is
  // larger than it (or from the decode), so that the narrower widths cost a fraction of a
  // resample of the whole decode; then each width is turned upright and encoded. All of it as
  // jobs side by side, each as soon as the planes it reads are made.
  struct TThumbnail {
    int StoredWidth = 0;
    int StoredHeight = 0;
    std::vector<TPlane> Planes;
  };
  std::vector<TThumbnail> Made(AWidths.size());
  std::vector<std::size_t> Order(AWidths.size());
  for (std::size_t Index = 0; Index < AWidths.size(); ++Index) {
    const std::int64_t ThumbWidth = std::min<std::int64_t>(AWidths[Index], ShownWidth);
    const std::int64_t ThumbHeight =
        std::max<std::int64_t>(1, (ShownHeight * ThumbWidth + ShownWidth / 2) / ShownWidth);
    Made[Index].StoredWidth = static_cast<int>(Turned ? ThumbHeight : ThumbWidth);
    Made[Index].StoredHeight = static_cast<int>(Turned ? ThumbWidth : ThumbHeight);
    Made[Index].Planes.resize(Decoded.size());
    Order[Index] = Index;
  }
  std::sort(Order.begin(), Order.end(),
            [&](std::size_t A, std::size_t B) { return AWidths[A] > AWidths[B]; });
  std::vector<TPlane*> From(Decoded.size());
  std::vector<std::size_t> FromWidth(Decoded.size(), TJobs::DECODE);
  for (std::size_t Plane = 0; Plane < Decoded.size(); ++Plane) From[Plane] = &Decoded[Plane];
  TJobs Jobs(AWidths.size(), Decoded.size());
  // A plane taken over as it is has, until its job runs, the size and span it will have and no
  // samples yet: the narrower widths are planned from it.
  auto Promise = [](TPlane& AInto, const TPlane& AFrom) {
    AInto.Width = AFrom.Width;
    AInto.Height = AFrom.Height;
    AInto.Channels = AFrom.Channels;
    AInto.SpanX = AFrom.SpanX;
    AInto.SpanY = AFrom.SpanY;
  };
  for (const std::size_t Index : Order) {
    TThumbnail& Thumbnail = Made[Index];
    for (std::size_t Plane = 0; Plane < Decoded.size(); ++Plane) {
      TPlane& Into = Thumbnail.Planes[Plane];
      TPlane& Source = *From[Plane];
      if (Source.SpanX != Thumbnail.StoredWidth || Source.SpanY != Thumbnail.StoredHeight ||
          Source.Width != Thumbnail.StoredWidth || Source.Height != Thumbnail.StoredHeight) {
        Into = TPlane(Thumbnail.StoredWidth, Thumbnail.StoredHeight, Source.Channels);
        for (int Band = 0; Band < BandsOf(Into.Height); ++Band) {
          Jobs.AddPart(Index, Plane, FromWidth[Plane], false,
                       [&Source, &Into, Band] { ResampleBand(Source, Into, Band); });
        }
        // The next width comes from the smaller of the two: a colour plane decoded subsampled
        // is smaller than its widest thumbnail, which has it at full size.
        if (Into.Stride() * Into.Height < Source.Stride() * Source.Height) {
          From[Plane] = &Into;
          FromWidth[Plane] = Index;
        }
      } else if (From[Plane] == &Decoded[Plane]) {
        // A photo no wider than the widest width: its decode becomes that thumbnail, so a
        // large photo is never held twice.
        Promise(Into, Source);
        Jobs.AddPart(Index, Plane, TJobs::DECODE, true,
                     [&Source, &Into] { Into = std::move(Source); });
        From[Plane] = &Into;
        FromWidth[Plane] = Index;
      } else {
        Promise(Into, Source);
        Jobs.AddPart(Index, Plane, FromWidth[Plane], false, [&Source, &Into] { Into = Source; });
      }
    }
  }
  std::vector<std::string> Thumbnails(AWidths.size());
  for (const std::size_t Index : Order) {
    Jobs.AddWhole(Index, [&, Index] {
      if (Header.Orientation > 1) {
        for (TPlane& Plane : Made[Index].Planes) Plane = Upright(Plane, Header.Orientation);
      }
      Thumbnails[Index] = Encode(Made[Index].Planes, AQuality);
    });
  }
  Jobs.Run();
  return Thumbnails;
}

}  // namespace Photo
