// The part decoder base: source stream ownership and the header list.
#include "mime/MessageCoder.h"

namespace mime {

EMIMEFormatError::~EMIMEFormatError() = default;

TMessageDecoder::TMessageDecoder() : FHeaders(std::make_unique<rtl::TStringList>()) {
  FHeaders->SetCaseSensitive(false);
}

TMessageDecoder::~TMessageDecoder() {
  if (FFreeSourceStream) delete FSourceStream;
}

}  // namespace mime
