// A test stream over bytes held in memory that is not a memory stream and hands out at most a
// fixed number of bytes per `Read`, as a socket or a pipe may: it drives the decoder down its
// buffered path with reads cut at every place. For tests and fuzz targets only; one thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "rtl/Classes.h"

namespace mime::testing {

class TShortReadStream : public rtl::TStream {
 public:
  // `AChunk` bytes at most per read; 0 for no limit.
  TShortReadStream(std::string AData, std::size_t AChunk)
      : FData(std::move(AData)), FChunk(AChunk) {}

  std::int64_t Read(void* ABuffer, std::int64_t ACount) override {
    std::int64_t Count = std::min<std::int64_t>(ACount, Size() - FPosition);
    if (FChunk != 0) Count = std::min<std::int64_t>(Count, static_cast<std::int64_t>(FChunk));
    if (Count <= 0) return 0;
    std::memcpy(ABuffer, FData.data() + FPosition, static_cast<std::size_t>(Count));
    FPosition += Count;
    return Count;
  }

  std::int64_t Write(const void*, std::int64_t) override {
    throw rtl::EWriteError("TShortReadStream is read-only");
  }

  std::int64_t Seek(std::int64_t AOffset, rtl::TSeekOrigin AOrigin) override {
    const std::int64_t Base = AOrigin == rtl::TSeekOrigin::soBeginning ? 0
                              : AOrigin == rtl::TSeekOrigin::soCurrent ? FPosition
                                                                       : Size();
    if (Base + AOffset < 0) throw rtl::EStreamError("Seek before the start of the stream");
    FPosition = Base + AOffset;
    return FPosition;
  }

  std::int64_t GetSize() override { return Size(); }

 private:
  std::int64_t Size() const { return static_cast<std::int64_t>(FData.size()); }

  std::string FData;
  std::size_t FChunk;
  std::int64_t FPosition = 0;
};

// How a test hands a body to the decoder: in a memory stream, or in a `TShortReadStream`.
struct TSourceKind {
  const char* Label;
  bool InMemory;
  std::size_t Chunk;
};

inline void PrintTo(const TSourceKind& AKind, std::ostream* AOut) { *AOut << AKind.Label; }

inline constexpr TSourceKind SOURCE_KINDS[] = {
    {"Memory", true, 0}, {"Buffered", false, 0}, {"Reads1", false, 1}, {"Reads7", false, 7}};

inline std::unique_ptr<rtl::TStream> NewSource(std::string AData, const TSourceKind& AKind) {
  if (AKind.InMemory) return std::make_unique<rtl::TStringStream>(AData);
  return std::make_unique<TShortReadStream>(std::move(AData), AKind.Chunk);
}

}  // namespace mime::testing
