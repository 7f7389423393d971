// Form-data decoding: `DecodeParamsAndStream` splits a multipart/form-data body into text fields
// (a name=value list) and file parts (memory streams in a `TStreamParams` table that owns them).
// Everything here runs on the calling thread; a table is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "rtl/Classes.h"
#include "rtl/Hash.h"

namespace REST::Utils {

// Table from form field name to stream, owning every stream stored in it. Names compare
// exactly (letter case matters, nothing is trimmed; the empty name is a name); a stored stream
// may be nil. Reading and storing go through the `Streams` property:
//
//   TStreamParams StreamParams;
//   StreamParams.Streams["photo"] = std::make_unique<rtl::TMemoryStream>();  // stores
//   rtl::TStream* Photo = StreamParams.Streams["photo"];                     // looks up
//
// Names come from the client, so the table hashes them with the process's keyed hash.
class TStreamParams : private std::unordered_map<std::string, rtl::TStream*, rtl::TTextHash> {
  using TBase = std::unordered_map<std::string, rtl::TStream*, rtl::TTextHash>;

 public:
  class TStreamsProperty;

  // One entry of `Streams`: reads as the stream stored under its name, and stores on assignment.
  class TStreamEntry {
   public:
    // The stream stored under the name, lent; nullptr when the name is absent or nil is stored.
    operator rtl::TStream*() const { return FTable.GetStream(FName); }
    // Stores `AValue` under the name and takes ownership of it (on every path: it is freed if
    // storing fails); frees the stream held before unless it is `AValue` itself. Throws
    // `std::bad_alloc`.
    TStreamEntry& operator=(rtl::TStream* AValue) {
      FTable.SetStream(FName, std::unique_ptr<rtl::TStream>(AValue));
      return *this;
    }
    // As above, for a stream that stays the caller's until the table has taken it.
    TStreamEntry& operator=(std::unique_ptr<rtl::TStream> AValue) {
      FTable.SetStream(FName, std::move(AValue));
      return *this;
    }

   private:
    friend TStreamsProperty;
    TStreamEntry(TStreamParams& ATable, std::string AName)
        : FTable(ATable), FName(std::move(AName)) {}

    TStreamParams& FTable;
    std::string FName;
  };

  // The named indexed property over `GetStream` and `SetStream`.
  class TStreamsProperty {
   public:
    TStreamEntry operator[](std::string AName) { return {FTable, std::move(AName)}; }
    rtl::TStream* operator[](const std::string& AName) const { return FTable.GetStream(AName); }

   private:
    friend TStreamParams;
    explicit TStreamsProperty(TStreamParams& ATable) : FTable(ATable) {}
    TStreamsProperty(const TStreamsProperty&) = delete;
    TStreamsProperty& operator=(const TStreamsProperty&) = delete;

    TStreamParams& FTable;
  };

  TStreamParams() = default;
  TStreamParams(const TStreamParams&) = delete;
  TStreamParams& operator=(const TStreamParams&) = delete;
  // Frees every non-nil stream in the table, each once.
  ~TStreamParams();

  // The number of names stored, and whether `AName` is one of them.
  using TBase::contains;
  using TBase::size;

  TStreamsProperty Streams{*this};

 private:
  rtl::TStream* GetStream(const std::string& AName) const;
  void SetStream(const std::string& AName, std::unique_ptr<rtl::TStream> AValue);
};

// Decodes the multipart/form-data body `AStream` from its current position, split at the
// "boundary" parameter of `AContentType`. Each text part is stored, trimmed, in `Params` under
// the "name" parameter of its "Content-Disposition" (an empty value removes the first entry of
// that name); each file part goes, as a memory stream, into `StreamParams` under its name.
// Earlier entries of both stay unless a part of the same name replaces them. A body without a
// boundary or without parts stores nothing. Neither `AStream` nor the outputs change owner.
// Throws `mime::EMIMEFormatError` (an `rtl::EMalformedInput`) when a part is not closed by a
// delimiter line; what was stored before stays. Throws `rtl::EInvalidCast` if a body read hands
// back a decoder of another class, and passes on whatever the streams and `Params` throw.
void DecodeParamsAndStream(rtl::TStream& AStream, const std::string& AContentType,
                           rtl::TStrings& Params, TStreamParams& StreamParams);

// Bounds on the form that `DecodeParamsAndStream` takes; by default there are none.
struct TFormLimits {
  // Parts of every kind, ignored ones included.
  std::size_t MaxParts = SIZE_MAX;
  // Lines of one part's header block, and its bytes up to the end of the line that closes it
  // (see `mime::TMessageDecoderMIME::SetHeaderLimits`).
  std::size_t MaxPartHeaderLines = SIZE_MAX;
  std::size_t MaxPartHeaderBytes = SIZE_MAX;
};

// As above, within `ALimits`: throws `rtl::ELimitExceeded`, whose message names the limit, on
// reaching a part beyond `MaxParts` or a part header beyond the header limits; what was stored
// before stays.
void DecodeParamsAndStream(rtl::TStream& AStream, const std::string& AContentType,
                           rtl::TStrings& Params, TStreamParams& StreamParams,
                           const TFormLimits& ALimits);

}  // namespace REST::Utils
