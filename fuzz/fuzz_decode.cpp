// Fuzz target for the form-data decoder. The first byte chooses the content type: a short or a
// typical boundary, a boundary taken from the input (its length in the next byte), or a whole
// "Content-Type" value up to the first line feed; the rest is the body. With bit 2 of the first
// byte set, each of the first four 0x01 bytes of the body and the byte after it become a run of
// about 64 KiB of filler, so that delimiters fall across the decoder's read blocks. Each body is
// decoded from a memory stream and again from a stream with short reads (a length the first byte
// also picks); both must end alike, and nothing but the decoder's format error may escape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "REST.Utils.h"
#include "mime/MessageCoder.h"
#include "mime/ShortReadStream.h"

namespace {

struct TOutcome {
  std::vector<std::string> Params;
  std::map<std::string, std::string> Streams;
  bool FormatError = false;

  bool operator==(const TOutcome&) const = default;
};

TOutcome Decode(rtl::TStream& AStream, const std::string& AContentType) {
  TOutcome Outcome;
  rtl::TStringList Params;
  REST::Utils::TStreamParams StreamParams;
  try {
    REST::Utils::DecodeParamsAndStream(AStream, AContentType, Params, StreamParams);
  } catch (const mime::EMIMEFormatError&) {
    Outcome.FormatError = true;
  }
  for (int I = 0; I < Params.GetCount(); ++I) Outcome.Params.push_back(Params.Get(I));
  for (const std::string& Name : {std::string("photo"), std::string("f"), std::string()}) {
    if (auto* Stream = dynamic_cast<rtl::TCustomMemoryStream*>(
            static_cast<rtl::TStream*>(StreamParams.Streams[Name])))
      Outcome.Streams[Name].assign(static_cast<const char*>(Stream->Memory()),
                                   static_cast<std::size_t>(Stream->GetSize()));
  }
  return Outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  std::string_view Input(reinterpret_cast<const char*>(AData), ASize);
  if (Input.empty()) return 0;
  const auto Selector = static_cast<std::uint8_t>(Input.front());
  Input.remove_prefix(1);

  std::string ContentType;
  switch (Selector & 3) {
    case 0:
      ContentType = "multipart/form-data; boundary=b";
      break;
    case 1:
      ContentType = "multipart/form-data; boundary=------------------------d74496d66958873e";
      break;
    case 2: {
      if (Input.empty()) return 0;
      const std::size_t Length =
          std::min<std::size_t>(static_cast<std::uint8_t>(Input.front()) % 80, Input.size() - 1);
      ContentType =
          "multipart/form-data; boundary=\"" + std::string(Input.substr(1, Length)) + "\"";
      Input.remove_prefix(1 + Length);
      break;
    }
    default: {
      const std::size_t Eol = std::min(Input.find('\n'), Input.size());
      ContentType = Input.substr(0, Eol);
      Input.remove_prefix(std::min(Eol + 1, Input.size()));
    }
  }

  std::string Body;
  int Runs = (Selector & 4) != 0 ? 4 : 0;
  for (std::size_t I = 0; I < Input.size(); ++I) {
    if (Input[I] == '\x01' && Runs > 0 && I + 1 < Input.size()) {
      --Runs;
      Body.append(65536 - 64 + static_cast<std::uint8_t>(Input[++I]) % 128, 'x');
    } else {
      Body += Input[I];
    }
  }
  rtl::TStringStream InMemory(Body);
  mime::testing::TShortReadStream ShortReads(Body, 1 + (Selector >> 4));
  if (!(Decode(InMemory, ContentType) == Decode(ShortReads, ContentType))) std::abort();
  return 0;
}
