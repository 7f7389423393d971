// The part decoder base: source stream ownership and the header list.
#include "mime/MessageCoder.h"

namespace mime {

EMIMEFormatError::~EMIMEFormatError() = default;

TMessageDecoder::TMessageDecoder() = default;

TMessageDecoder::~TMessageDecoder() {
  if (FFreeSourceStream) delete FSourceStream;
}

}  // namespace mime
