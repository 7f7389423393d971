// The part decoder interface: a decoder reads one part of a message (its header block, then its
// body) from a source stream and hands back the decoder for the part after it. A decoder is used
// by one thread at a time; it holds its header list in itself, and owns its source stream only when
// told to.
#pragma once

#include <memory>
#include <string_view>

#include "mime/Export.h"
#include "mime/HeaderList.h"
#include "rtl/Classes.h"
#include "rtl/SysUtils.h"

namespace mime {

// What a part is to whoever drives the decoder.
enum class TMessageCoderPartType {
  ptText,        // a text value, delivered as its bytes
  ptAttachment,  // a file, delivered as its bytes
  ptIgnore,      // a part not delivered; its body is passed over by the next header read
  ptEOF,         // there is no further part
};

// The message is not well-formed where the decoder relies on its form (a part that no delimiter
// closes). Its message describes only the input's fault.
class MIME_API EMIMEFormatError : public rtl::EMalformedInput {
 public:
  using rtl::EMalformedInput::EMalformedInput;
  ~EMIMEFormatError() override;
};

class MIME_API TMessageDecoder : public rtl::TObject {
 public:
  TMessageDecoder();
  // Frees the source stream when `FreeSourceStream` is set.
  ~TMessageDecoder() override;

  // The stream the decoder reads from, at its current position; not owned unless
  // `SetFreeSourceStream(true)`. Setting another stream frees nothing.
  rtl::TStream* GetSourceStream() const { return FSourceStream; }
  void SetSourceStream(rtl::TStream* AStream) { FSourceStream = AStream; }
  bool GetFreeSourceStream() const { return FFreeSourceStream; }
  void SetFreeSourceStream(bool AValue) { FFreeSourceStream = AValue; }

  // The header fields of the current part as "Name=value" entries; names match without regard
  // to letter case. Filled by `ReadHeader`; may be changed by the caller.
  rtl::TStrings& GetHeaders() { return FHeaders; }
  const rtl::TStrings& GetHeaders() const { return FHeaders; }
  // The value of the header field `AName` of the current part, letter case aside (whatever
  // `CaseSensitive` says), or empty text, without a copy; valid until the headers change or the
  // decoder is freed.
  std::string_view GetHeaderValue(std::string_view AName) const {
    return FHeaders.FieldValue(AName);
  }

  // The class of the current part; `ptEOF` until a header has been read.
  TMessageCoderPartType GetPartType() const { return FPartType; }

  // Reads the next part's header block from the source stream, fills `Headers` and sets
  // `PartType`, leaving the source at the start of the part's body.
  virtual void ReadHeader() = 0;
  // Writes the current part's body to `ADestination`, sets `AMsgEnd` when the message ends with
  // this part, and returns the decoder for the next part (which has not yet read a header), or
  // nullptr.
  virtual std::unique_ptr<TMessageDecoder> ReadBody(rtl::TStream& ADestination, bool& AMsgEnd) = 0;

 protected:
  void SetPartType(TMessageCoderPartType AValue) { FPartType = AValue; }
  THeaderList& Fields() { return FHeaders; }

 private:
  rtl::TStream* FSourceStream = nullptr;
  bool FFreeSourceStream = false;
  THeaderList FHeaders;
  TMessageCoderPartType FPartType = TMessageCoderPartType::ptEOF;
};

}  // namespace mime
