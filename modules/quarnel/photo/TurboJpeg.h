// Owners of TurboJPEG handles and buffers for the photo code, and the decoder's own error text.
// A handle serves one thread at a time; each call of the photo code makes its own.
#pragma once

#include <turbojpeg.h>

#include <memory>
#include <string>

namespace Photo {

struct TTurboHandleFree {
  void operator()(void* AHandle) const { tjDestroy(AHandle); }
};
using TTurboHandle = std::unique_ptr<void, TTurboHandleFree>;

struct TTurboBufferFree {
  void operator()(unsigned char* ABuffer) const { tjFree(ABuffer); }
};
using TTurboBuffer = std::unique_ptr<unsigned char, TTurboBufferFree>;

// A new decompressor (`ACompress` false) or compressor. Throws `std::bad_alloc` when TurboJPEG
// cannot make one.
TTurboHandle MakeTurboHandle(bool ACompress);

// The last error of `AHandle` as the decoder words it, without the name of the function that
// reported it.
std::string TurboMessage(void* AHandle);

}  // namespace Photo
