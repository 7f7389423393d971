// Fuzz target for the photo code. Each input is taken as an uploaded photo: the header check,
// metadata stripping and, when the check takes it, the thumbnails of two widths. Nothing but
// the photo code's own refusals may escape, and stripping must be steady: a stripped photo
// strips to itself and passes the header check exactly when the original does. The pixel cap
// is low so that each input decodes in well under the run's time limit per input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "JpegFile.h"
#include "Thumbnails.h"

namespace {

constexpr std::uint64_t MAX_PIXELS = 4'000'000;
constexpr int WIDTHS[] = {16, 100};

std::string Strip(std::string_view AJpeg) {
  rtl::TStringStream Out;
  Photo::StripMetadata(AJpeg, Out);
  return Out.DataString();
}

bool Passes(std::string_view AJpeg) {
  try {
    Photo::CheckJpeg(AJpeg, MAX_PIXELS);
    return true;
  } catch (const Photo::EJpegRefused&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const std::string_view Photo(reinterpret_cast<const char*>(AData), ASize);
  const bool Taken = Passes(Photo);
  Photo::ReadOrientation(Photo);
  try {
    const std::string Stripped = Strip(Photo);
    if (Strip(Stripped) != Stripped) std::abort();
    if (Passes(Stripped) != Taken) std::abort();
  } catch (const Photo::EJpegRefused&) {
  }
  if (Taken) {
    try {
      for (const std::string& Thumbnail : Photo::MakeThumbnails(Photo, WIDTHS, 82, MAX_PIXELS))
        if (!Passes(Thumbnail)) std::abort();
    } catch (const Photo::EThumbnailError&) {
    }
  }
  return 0;
}
