// The stream parameter table and the multipart/form-data decoder.
#include "REST.Utils.h"

#include <optional>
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

// A destination that keeps nothing and counts the bytes written to it: a text part of a body
// held in memory is read where it stands, so a large field is not copied twice more before the
// list takes it.
class TCountingStream final : public rtl::TStream {
 public:
  std::int64_t Read(void*, std::int64_t) override { return 0; }
  std::int64_t Write(const void*, std::int64_t ACount) override {
    FCount += ACount;
    return ACount;
  }
  std::int64_t Seek(std::int64_t, rtl::TSeekOrigin) override { return FCount; }
  std::int64_t Count() const { return FCount; }

 private:
  std::int64_t FCount = 0;
};

// The field name of a part: the "name" parameter of its disposition.
std::string DispositionName(std::string_view ADisposition) {
  return mime::ExtractHeaderParam(ADisposition, "name", mime::THeaderQuotingType::qtMIME);
}

}  // namespace

void DecodeParamsAndStream(rtl::TStream& AStream, const std::string& AContentType,
                           rtl::TStrings& Params, TStreamParams& StreamParams) {
  DecodeParamsAndStream(AStream, AContentType, Params, StreamParams, TFormLimits());
}

void DecodeParamsAndStream(rtl::TStream& AStream, const std::string& AContentType,
                           rtl::TStrings& Params, TStreamParams& StreamParams,
                           const TFormLimits& ALimits) {
  const std::string Boundary =
      mime::ExtractHeaderParam(AContentType, "boundary", mime::THeaderQuotingType::qtHTTP);
  // A body in memory: text parts are read in place (the decoder delivers a body byte for byte
  // from where its header read left the source).
  auto* InMemory = dynamic_cast<rtl::TCustomMemoryStream*>(&AStream);
  // A decoder that passes over everything up to the next delimiter line. The decoders that body
  // reads hand back carry its boundary, limits and source on.
  auto FreshDecoder = [&] {
    auto Fresh = std::make_unique<TMessageDecoderMIME>();
    Fresh->SetMIMEBoundary(Boundary);
    Fresh->SetHeaderLimits(ALimits.MaxPartHeaderLines, ALimits.MaxPartHeaderBytes);
    Fresh->SetSourceStream(&AStream);
    Fresh->SetFreeSourceStream(false);
    return Fresh;
  };
  auto Decoder = FreshDecoder();
  std::size_t Parts = 0;
  bool MsgEnd = false;
  do {
    Decoder->ReadHeader();
    if (Decoder->GetPartType() != TMessageCoderPartType::ptEOF && ++Parts > ALimits.MaxParts)
      throw rtl::ELimitExceeded("The form has more than " + std::to_string(ALimits.MaxParts) +
                                " parts");
    // A part without a content type is "text/plain", which `CheckAndSetType` classifies as it
    // classifies no type: the class `ReadHeader` gave stands. The headers stay as they are
    // while the disposition is read.
    const std::string_view Disposition = Decoder->GetHeaderValue("Content-Disposition");
    switch (Decoder->GetPartType()) {
      case TMessageCoderPartType::ptText: {
        const std::string FieldName = DispositionName(Disposition);
        std::unique_ptr<TMessageDecoderMIME> NewDecoder;
        std::string_view Text;
        // Made only for a body that is not in memory.
        std::optional<rtl::TStringStream> StringStream;
        if (InMemory != nullptr) {
          const std::int64_t Start = AStream.GetPosition();
          TCountingStream Counter;
          NewDecoder = AsMIMEDecoder(Decoder->ReadBody(Counter, MsgEnd));
          Text = {static_cast<const char*>(InMemory->Memory()) + Start,
                  static_cast<std::size_t>(Counter.Count())};
        } else {
          NewDecoder = AsMIMEDecoder(Decoder->ReadBody(StringStream.emplace(), MsgEnd));
          Text = {static_cast<const char*>(StringStream->Memory()),
                  static_cast<std::size_t>(StringStream->GetSize())};
        }
        // Trimmed in place: no copy of a value that is stored once.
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
        Decoder = FreshDecoder();
        break;
      case TMessageCoderPartType::ptEOF:
        Decoder.reset();
        MsgEnd = true;
        break;
    }
  } while (Decoder && !MsgEnd);
}

}  // namespace REST::Utils
