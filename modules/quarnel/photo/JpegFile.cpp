#include "JpegFile.h"

#include <optional>

#include "TurboJpeg.h"

namespace Photo {

EJpegRefused::~EJpegRefused() = default;

namespace {

constexpr std::uint8_t SOS = 0xDA;
constexpr std::uint8_t EOI = 0xD9;
constexpr std::uint8_t APP0 = 0xE0;
constexpr std::uint8_t APP1 = 0xE1;
constexpr std::uint8_t APP2 = 0xE2;
constexpr std::uint8_t APP14 = 0xEE;
constexpr std::uint8_t APP15 = 0xEF;
constexpr std::uint8_t COM = 0xFE;
constexpr std::uint16_t ORIENTATION_TAG = 0x0112;
constexpr std::uint16_t TIFF_SHORT = 3;

constexpr std::string_view EXIF_ID("Exif\0\0", 6);
constexpr std::string_view ICC_ID("ICC_PROFILE\0", 12);

std::uint8_t Byte(std::string_view AData, std::size_t AIndex) {
  return static_cast<std::uint8_t>(AData[AIndex]);
}

std::uint16_t BigEndian16(std::string_view AData, std::size_t AIndex) {
  return static_cast<std::uint16_t>(Byte(AData, AIndex) << 8 | Byte(AData, AIndex + 1));
}

// A start-of-frame marker: SOF0 to SOF15 but for DHT (C4), JPG (C8) and DAC (CC).
bool IsFrame(std::uint8_t AMarker) {
  return AMarker >= 0xC0 && AMarker <= 0xCF && AMarker != 0xC4 && AMarker != 0xC8 &&
         AMarker != 0xCC;
}

// Markers that stand alone, with no length field: TEM, RST0 to RST7, SOI, EOI.
bool IsStandalone(std::uint8_t AMarker) {
  return AMarker == 0x01 || (AMarker >= 0xD0 && AMarker <= 0xD9);
}

struct TSegment {
  std::uint8_t Marker = 0;
  // The whole segment from its 0xFF: marker, length and payload, and for SOS the compressed
  // data of the scan after it.
  std::string_view Bytes;
  // What follows the length field; empty for a marker that stands alone.
  std::string_view Payload;
};

enum class TRead { Segment, End, Truncated, BadLength };

// Walks the segments of a JPEG after its SOI, one marker at a time, as the decoder meets them:
// bytes that are not a marker between segments are skipped, as the decoder skips them.
class TSegmentWalker {
 public:
  // Throws `EJpegRefused` ("not a JPEG") unless `AData` begins with SOI.
  explicit TSegmentWalker(std::string_view AData) : FData(AData) {
    if (AData.size() < 2 || Byte(AData, 0) != 0xFF || Byte(AData, 1) != 0xD8)
      throw EJpegRefused("not a JPEG");
  }

  // Reads the next segment into `ASegment`: `End` when no marker is left, `Truncated` when the
  // data ends inside a segment's length or payload, `BadLength` for a length below 2.
  TRead Next(TSegment& ASegment) {
    std::size_t Start;
    std::uint8_t Marker;
    do {
      Start = FData.find('\xFF', FPosition);
      if (Start == std::string_view::npos) return TRead::End;
      std::size_t At = Start;
      while (At < FData.size() && Byte(FData, At) == 0xFF) ++At;  // fill bytes
      if (At == FData.size()) return TRead::End;
      Start = At - 1;
      Marker = Byte(FData, At);
      FPosition = At + 1;
    } while (Marker == 0x00);  // a stuffed zero outside a scan: skipped like other stray bytes
    ASegment.Marker = Marker;
    ASegment.Payload = {};
    if (IsStandalone(Marker)) {
      ASegment.Bytes = FData.substr(Start, 2);
      return TRead::Segment;
    }
    if (FPosition + 2 > FData.size()) return TRead::Truncated;
    const std::size_t Length = BigEndian16(FData, FPosition);
    if (Length < 2) return TRead::BadLength;
    if (FPosition + Length > FData.size()) return TRead::Truncated;
    ASegment.Payload = FData.substr(FPosition + 2, Length - 2);
    FPosition += Length;
    if (Marker == SOS) FPosition = ScanEnd(FPosition);
    ASegment.Bytes = FData.substr(Start, FPosition - Start);
    return TRead::Segment;
  }

 private:
  // Where the compressed data that starts at `AFrom` ends: at the next marker other than a
  // restart marker, or at the end of the data when it is cut short.
  std::size_t ScanEnd(std::size_t AFrom) const {
    std::size_t At = AFrom;
    for (;;) {
      At = FData.find('\xFF', At);
      if (At == std::string_view::npos || At + 1 >= FData.size()) return FData.size();
      const std::uint8_t Next = Byte(FData, At + 1);
      if (Next == 0x00 || (Next >= 0xD0 && Next <= 0xD7))
        At += 2;
      else if (Next == 0xFF)
        ++At;
      else
        return At;
    }
  }

  std::string_view FData;
  std::size_t FPosition = 2;
};

// The Orientation tag in IFD0 of the Exif block `APayload` (an APP1 payload), when the block
// is one and the tag holds a value from 1 to 8.
std::optional<int> ExifOrientation(std::string_view APayload) {
  if (!APayload.starts_with(EXIF_ID)) return std::nullopt;
  const std::string_view Tiff = APayload.substr(EXIF_ID.size());
  if (Tiff.size() < 8) return std::nullopt;
  const bool Motorola = Tiff.starts_with("MM");
  if (!Motorola && !Tiff.starts_with("II")) return std::nullopt;
  auto Read16 = [&](std::size_t AAt) -> std::uint16_t {
    const std::uint16_t A = Byte(Tiff, AAt), B = Byte(Tiff, AAt + 1);
    return static_cast<std::uint16_t>(Motorola ? A << 8 | B : B << 8 | A);
  };
  auto Read32 = [&](std::size_t AAt) -> std::uint32_t {
    const std::uint32_t High = Read16(Motorola ? AAt : AAt + 2);
    const std::uint32_t Low = Read16(Motorola ? AAt + 2 : AAt);
    return High << 16 | Low;
  };
  if (Read16(2) != 42) return std::nullopt;
  const std::size_t Ifd = Read32(4);
  if (Ifd > Tiff.size() || Tiff.size() - Ifd < 2) return std::nullopt;
  const std::size_t Count = Read16(Ifd);
  for (std::size_t Index = 0; Index < Count; ++Index) {
    const std::size_t Entry = Ifd + 2 + Index * 12;
    if (Entry + 12 > Tiff.size()) return std::nullopt;
    if (Read16(Entry) != ORIENTATION_TAG) continue;
    if (Read16(Entry + 2) != TIFF_SHORT || Read32(Entry + 4) != 1) return std::nullopt;
    const int Value = Read16(Entry + 8);
    if (Value < 1 || Value > 8) return std::nullopt;
    return Value;
  }
  return std::nullopt;
}

// An APP1 segment holding an Exif block with IFD0's Orientation tag alone, set to `AValue`.
std::string MinimalExif(int AValue) {
  std::string Tiff("MM\0\x2A\0\0\0\x08", 8);
  Tiff += std::string("\0\x01", 2);  // one entry
  Tiff += std::string("\x01\x12\0\x03\0\0\0\x01", 8);
  Tiff += static_cast<char>(0);
  Tiff += static_cast<char>(AValue);
  Tiff += std::string(2, '\0');
  Tiff += std::string(4, '\0');  // no further IFD
  const std::size_t Length = 2 + EXIF_ID.size() + Tiff.size();
  std::string Segment = {'\xFF', static_cast<char>(APP1), static_cast<char>(Length >> 8),
                         static_cast<char>(Length & 0xFF)};
  return Segment.append(EXIF_ID).append(Tiff);
}

// Whether a segment stays in a stripped photo: all but application segments and comments,
// and of those only what the picture needs to show as it should.
bool KeepsSegment(const TSegment& ASegment) {
  if (ASegment.Marker == COM) return false;
  if (ASegment.Marker < APP0 || ASegment.Marker > APP15) return true;
  return ASegment.Marker == APP0 || ASegment.Marker == APP14 ||
         (ASegment.Marker == APP2 && ASegment.Payload.starts_with(ICC_ID));
}

void Write(rtl::TStream& AOut, std::string_view ABytes) {
  AOut.WriteBuffer(ABytes.data(), static_cast<std::int64_t>(ABytes.size()));
}

}  // namespace

TJpegHeader CheckJpeg(std::string_view AData, std::uint64_t AMaxPixels) {
  TSegmentWalker Walker(AData);
  TJpegHeader Header;
  bool SawExif = false;
  for (TSegment Segment; Segment.Marker != SOS;) {
    const TRead Read = Walker.Next(Segment);
    if (Read == TRead::End || Read == TRead::Truncated) throw EJpegRefused("truncated header");
    // The decoder words what is wrong with a segment's length below.
    if (Read == TRead::BadLength) break;
    if (Segment.Marker == EOI) throw EJpegRefused("truncated header");
    if (IsFrame(Segment.Marker) && Segment.Payload.size() >= 5) {
      const std::uint64_t Height = BigEndian16(Segment.Payload, 1);
      const std::uint64_t Width = BigEndian16(Segment.Payload, 3);
      if (Width * Height > AMaxPixels)
        throw EJpegRefused(std::to_string(Width) + " x " + std::to_string(Height) +
                           " is more than --max-pixels");
    }
    if (Segment.Marker == APP1 && !SawExif && Segment.Payload.starts_with(EXIF_ID)) {
      SawExif = true;
      Header.Orientation = ExifOrientation(Segment.Payload).value_or(1);
    }
  }
  // A warning (stray bytes between segments, say) is no refusal: the decoder reads past it.
  // TurboJPEG reports an error after a warning as a warning, so what it read is checked too.
  const TTurboHandle Decoder = MakeTurboHandle(false);
  int Width = 0, Height = 0, Subsampling = -1, Colorspace = -1;
  if (tjDecompressHeader3(Decoder.get(), reinterpret_cast<const unsigned char*>(AData.data()),
                          static_cast<unsigned long>(AData.size()), &Width, &Height, &Subsampling,
                          &Colorspace) != 0 &&
      (tjGetErrorCode(Decoder.get()) == TJERR_FATAL || Width < 1 || Height < 1 || Subsampling < 0 ||
       Colorspace < 0))
    throw EJpegRefused(TurboMessage(Decoder.get()));
  Header.Width = Width;
  Header.Height = Height;
  Header.Colors = Colorspace == TJCS_GRAY                              ? TJpegColors::Gray
                  : Colorspace == TJCS_CMYK || Colorspace == TJCS_YCCK ? TJpegColors::Cmyk
                                                                       : TJpegColors::Color;
  return Header;
}

int ReadOrientation(std::string_view AData) {
  try {
    TSegmentWalker Walker(AData);
    TSegment Segment;
    while (Walker.Next(Segment) == TRead::Segment && Segment.Marker != SOS) {
      if (Segment.Marker == APP1 && Segment.Payload.starts_with(EXIF_ID))
        return ExifOrientation(Segment.Payload).value_or(1);
    }
  } catch (const EJpegRefused&) {
  }
  return 1;
}

void StripMetadata(std::string_view AData, rtl::TStream& AOut) {
  TSegmentWalker Walker(AData);
  Write(AOut, AData.substr(0, 2));
  bool SawExif = false, SawScan = false;
  std::size_t Done = 2;
  for (TSegment Segment;;) {
    const TRead Read = Walker.Next(Segment);
    // Cut short after the first scan: the rest is kept as it came, for the decoder to read as
    // far as it can, as it would have read the original.
    if (Read != TRead::Segment && SawScan) return Write(AOut, AData.substr(Done));
    if (Read != TRead::Segment)
      throw EJpegRefused(Read == TRead::BadLength ? "corrupt header" : "truncated header");
    Done = static_cast<std::size_t>(Segment.Bytes.data() - AData.data()) + Segment.Bytes.size();
    if (Segment.Marker == APP1 && !SawExif && Segment.Payload.starts_with(EXIF_ID)) {
      SawExif = true;
      if (const std::optional<int> Orientation = ExifOrientation(Segment.Payload))
        Write(AOut, MinimalExif(*Orientation));
    }
    if (KeepsSegment(Segment)) Write(AOut, Segment.Bytes);
    SawScan = SawScan || Segment.Marker == SOS;
    if (Segment.Marker == EOI) return;  // what follows the image is no part of it
  }
}

}  // namespace Photo
