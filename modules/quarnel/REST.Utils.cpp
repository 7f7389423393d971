// The stream parameter table and the multipart/form-data decoder.
#include "REST.Utils.h"

#include <typeinfo>

#include "mime/HeaderParams.h"
#include "mime/MessageCoderMIME.h"

namespace REST::Utils {

TStreamParams::~TStreamParams() {
  for (const auto& Entry : *this) delete Entry.second;
}

rtl::TStream* TStreamParams::GetStream(const std::string& AName) const {
  const auto It = find(AName);
  return It == end() ? nullptr : It->second;
}

void TStreamParams::SetStream(const std::string& AName, std::unique_ptr<rtl::TStream> AValue) {
  const auto It = find(AName);
  if (It == end()) {
    emplace(AName, AValue.get());
    AValue.release();
    return;
  }
  // Freed on leaving, unless it is the stream being stored.
  std::unique_ptr<rtl::TStream> Old(It->second == AValue.get() ? nullptr : It->second);
  It->second = AValue.release();
}

namespace {

using mime::TMessageCoderPartType;
using mime::TMessageDecoderMIME;

// Insists that a decoder handed back by a body read is a MIME decoder; nullptr stays nullptr.
std::unique_ptr<TMessageDecoderMIME> AsMIMEDecoder(
    std::unique_ptr<mime::TMessageDecoder> ADecoder) {
  if (!ADecoder) return nullptr;
  // The exact type, which every MIME decoder hands back, is checked before the general cast.
  mime::TMessageDecoder& Handed = *ADecoder;
  auto* Decoder = typeid(Handed) == typeid(TMessageDecoderMIME)
                      ? static_cast<TMessageDecoderMIME*>(&Handed)
                      : dynamic_cast<TMessageDecoderMIME*>(&Handed);
  if (Decoder == nullptr)
    throw rtl::EInvalidCast("The part decoder handed back a decoder that is not a MIME decoder");
  ADecoder.release();
  return std::unique_ptr<TMessageDecoderMIME>(Decoder);
}

// The field name of a part: the "name" parameter of its disposition.
std::string DispositionName(std::string_view ADisposition) {
  return mime::ExtractHeaderParam(ADisposition, "name", mime::THeaderQuotingType::qtMIME);
}

}  // namespace

void DecodeParamsAndStream(rtl::TStream& AStream, const std::string& AContentType,
                           rtl::TStrings& Params, TStreamParams& StreamParams) {
  const std::string Boundary =
      mime::ExtractHeaderParam(AContentType, "boundary", mime::THeaderQuotingType::qtHTTP);
  auto Decoder = std::make_unique<TMessageDecoderMIME>();
  bool MsgEnd = false;
  do {
    Decoder->SetMIMEBoundary(Boundary);
    Decoder->SetSourceStream(&AStream);
    Decoder->SetFreeSourceStream(false);
    Decoder->ReadHeader();
    rtl::TStrings& Headers = Decoder->GetHeaders();
    // Read once: nothing below changes the disposition of the part.
    const std::string Disposition = Headers.GetValue("Content-Disposition");
    if (Headers.GetValue("Content-Type").empty()) {
      // The default content type of a form-data part.
      Headers.SetValue("Content-Type", "text/plain");
      Decoder->CheckAndSetType(Headers.GetValue("Content-Type"), Disposition);
    }
    switch (Decoder->GetPartType()) {
      case TMessageCoderPartType::ptText: {
        const std::string FieldName = DispositionName(Disposition);
        rtl::TStringStream StringStream;
        auto NewDecoder = AsMIMEDecoder(Decoder->ReadBody(StringStream, MsgEnd));
        // The stream's text, trimmed in place: no copy of a value that is stored once.
        const std::string_view Text(static_cast<const char*>(StringStream.Memory()),
                                    static_cast<std::size_t>(StringStream.GetSize()));
        Params.SetValue(FieldName, rtl::TrimView(Text));
        Decoder = std::move(NewDecoder);
        break;
      }
      case TMessageCoderPartType::ptAttachment: {
        const std::string FieldName = DispositionName(Disposition);
        auto MemoryStream = std::make_unique<rtl::TMemoryStream>();
        auto NewDecoder = AsMIMEDecoder(Decoder->ReadBody(*MemoryStream, MsgEnd));
        StreamParams.Streams[FieldName] = std::move(MemoryStream);
        Decoder = std::move(NewDecoder);
        break;
      }
      case TMessageCoderPartType::ptIgnore:
        // The fresh decoder passes over the unread body from the stream's position.
        Decoder.reset();
        Decoder = std::make_unique<TMessageDecoderMIME>();
        Decoder->SetMIMEBoundary(Boundary);
        break;
      case TMessageCoderPartType::ptEOF:
        Decoder.reset();
        MsgEnd = true;
        break;
    }
  } while (Decoder && !MsgEnd);
}

}  // namespace REST::Utils
