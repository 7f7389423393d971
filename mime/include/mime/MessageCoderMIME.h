// The decoder of MIME multipart bodies (multipart/form-data, multipart/mixed, ...): one
// `TMessageDecoderMIME` per part, each reading its part from the shared source stream where the
// previous one stopped. A decoder is used by one thread at a time; distinct decoders over distinct
// streams are independent.
//
// Framing. A delimiter line is "--" followed by the boundary at the start of a line, then optional
// spaces and tabs, then CRLF; the close delimiter is "--", the boundary and "--". The start of the
// source and the start of each part's body count as starts of lines; anywhere else a delimiter
// follows a CRLF, and that CRLF belongs to the delimiter, not to the part before it. Anything else
// is content: a line starting with "--" and part of the boundary, the boundary without a line
// start before it, or the boundary followed by other characters. The preamble before the first
// delimiter and the epilogue after the close delimiter are passed over unread. A valid boundary
// has 1 to 70 characters and no CR or LF; with any other boundary no delimiter can be found, so the
// first header read reports `ptEOF`. Bodies are delivered byte for byte: a "Content-Transfer-
// Encoding" is not undone, and a nested multipart part is not split.
//
// Header block: the lines after a delimiter line, up to an empty line (the body starts after it)
// or up to the next delimiter line (the body is empty). Each "Name: value" line is one field,
// with the white space around the value removed; a line that starts with a space or tab continues
// the field before it; lines without ":" or with "=" in the name are passed over.
//
// Classification (`CheckAndSetType`), from the media type of "Content-Type" and the
// "Content-Disposition" field, the first matching row winning:
//
//   Content-Type              Content-Disposition                        PartType
//   ------------------------  -----------------------------------------  ------------
//   multipart/*               anything or none                           ptIgnore
//   anything else, or none    any type with a "filename" or "filename*"  ptAttachment
//   anything else, or none    any type, without a file name              ptText
//   text/*, or none           none                                       ptText
//   anything else             none                                       ptIgnore
//
// So a form field ("form-data; name=...") is text and a file ("form-data; name=...;
// filename=...") an attachment whatever media type they carry, and a part with no header at all
// is text. `ptEOF` comes from the framing alone: no delimiter line follows, or it is the close
// delimiter; once reported, `CheckAndSetType` leaves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mime/Export.h"
#include "mime/MessageCoder.h"

namespace mime {

class MIME_API TMessageDecoderMIME : public TMessageDecoder {
 public:
  // A decoder that first passes over everything up to the next delimiter line.
  TMessageDecoderMIME();
  ~TMessageDecoderMIME() override;

  // The boundary at which the body is split; valid as long as the decoder and its boundary.
  std::string_view GetMIMEBoundary() const {
    return FValidBoundary ? std::string_view(FPattern + 4, FPatternSize - 4)
                          : std::string_view(FInvalidBoundary);
  }
  void SetMIMEBoundary(std::string_view AValue);

  // Limits each part's header block to `AMaxLines` lines before the line that closes it (the
  // empty line, or a delimiter line) and to `AMaxBytes` bytes from its first byte to the end of
  // that closing line, line ends included. `ReadHeader` throws `rtl::ELimitExceeded` past either,
  // having read at most one block of the source beyond `AMaxBytes` bytes of the block. Handed on
  // with the boundary to the decoder that `ReadBody` hands back; without a call there is no limit.
  void SetHeaderLimits(std::size_t AMaxLines, std::size_t AMaxBytes);

  // Sets `PartType` from a "Content-Type" and a "Content-Disposition" value (either may be
  // empty), by the table above; after `ReadHeader` reported `ptEOF` it changes nothing. Throws
  // nothing.
  void CheckAndSetType(std::string_view AContentType, std::string_view ADisposition);

  // Unless this decoder was handed back by `ReadBody` (and so stands at a header block), passes
  // over everything before the next delimiter line and that line. Then reads the header block,
  // fills `Headers` and sets `PartType` by `CheckAndSetType`, and leaves the source at the start
  // of the body. Reports `ptEOF`, leaving `Headers` empty, when no delimiter line follows or it is
  // the close delimiter; the source then stands after the close delimiter, or at the end, and
  // every later call reports `ptEOF` again. Calling it again after a header moves on to the next
  // part. Throws `EMIMEFormatError` when the source ends inside the header block,
  // `rtl::ELimitExceeded` when the block goes past the header limits,
  // `std::logic_error` without a source stream or when the body has been read, and whatever the
  // source stream throws.
  void ReadHeader() override;

  // Writes the body of the part whose header was read to `ADestination`, piece by piece as the
  // delimiter search passes over it, and consumes the delimiter line after it. At the close
  // delimiter it sets `AMsgEnd` and returns nullptr; otherwise it clears `AMsgEnd` and returns a
  // `TMessageDecoderMIME` with the same boundary and source, standing at the next header block,
  // to which the ownership of the source passes when this decoder had it. Called after `ReadHeader`
  // reported `ptEOF` it writes nothing, sets `AMsgEnd` and returns nullptr. Throws
  // `EMIMEFormatError` when the source ends before a delimiter line closes the part (the body is
  // then not complete in `ADestination`), `std::logic_error` when no header has been read or the
  // body already has, and whatever the streams throw.
  std::unique_ptr<TMessageDecoder> ReadBody(rtl::TStream& ADestination, bool& AMsgEnd) override;

 private:
  enum class TState { dsSeekDelimiter, dsAtHeader, dsInBody, dsEnded, dsBodyRead };

  rtl::TStream& Source() const;
  std::string_view Pattern() const { return {FPattern, FPatternSize}; }

  // CR LF "--" and a valid boundary (at most 70 characters): what a delimiter line starts with,
  // kept in the decoder itself so that handing it on copies no block.
  char FPattern[4 + 70] = {'\r', '\n', '-', '-'};
  std::uint8_t FPatternSize = 4;
  bool FValidBoundary = false;
  // A boundary that cannot frame a body, kept only to be read back.
  std::string FInvalidBoundary;
  std::size_t FMaxHeaderLines = SIZE_MAX;
  std::size_t FMaxHeaderBytes = SIZE_MAX;
  TState FState = TState::dsSeekDelimiter;
};

}  // namespace mime
