#include "TurboJpeg.h"

#include <new>
#include <string_view>

namespace Photo {

TTurboHandle MakeTurboHandle(bool ACompress) {
  TTurboHandle Handle(ACompress ? tjInitCompress() : tjInitDecompress());
  if (!Handle) throw std::bad_alloc();
  return Handle;
}

std::string TurboMessage(void* AHandle) {
  std::string_view Text = tjGetErrorStr2(AHandle);
  // TurboJPEG's own checks begin with the name of the function, "tjDecompress2(): ".
  if (const auto Colon = Text.find("(): "); Colon != std::string_view::npos)
    Text.remove_prefix(Colon + 4);
  return std::string(Text);
}

}  // namespace Photo
