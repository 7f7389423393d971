// The part decoder base: source stream ownership and the header list.
#include "mime/MessageCoder.h"

#include "HeaderList.h"

namespace mime {

EMIMEFormatError::~EMIMEFormatError() = default;

TMessageDecoder::TMessageDecoder() : FHeaders(std::make_unique<THeaderList>()) {}

TMessageDecoder::~TMessageDecoder() {
  if (FFreeSourceStream) delete FSourceStream;
}

}  // namespace mime
