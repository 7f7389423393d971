// The stream base: size by seeking, exact reads and writes, and copying between streams.
#include <algorithm>
#include <vector>

#include "rtl/Classes.h"

namespace rtl {

TStream::~TStream() = default;

// The old position is put back last, so asking for the size does not move the stream; `CopyFrom`
// relies on this when it subtracts the position from the size.
std::int64_t TStream::GetSize() {
  const std::int64_t Position = Seek(0, TSeekOrigin::soCurrent);
  const std::int64_t Size = Seek(0, TSeekOrigin::soEnd);
  Seek(Position, TSeekOrigin::soBeginning);
  return Size;
}

void TStream::SetSize(std::int64_t) { throw EStreamError("This stream cannot be resized"); }

void TStream::ReadBuffer(void* ABuffer, std::int64_t ACount) {
  auto* Next = static_cast<std::uint8_t*>(ABuffer);
  while (ACount > 0) {
    // A read may give less than was asked, so the loop carries on behind the bytes it got; when it
    // throws, those bytes are already consumed.
    const std::int64_t Count = Read(Next, ACount);
    if (Count <= 0) throw EReadError("Stream read error: the stream ended early");
    Next += Count;
    ACount -= Count;
  }
}

void TStream::WriteBuffer(const void* ABuffer, std::int64_t ACount) {
  if (ACount > 0 && Write(ABuffer, ACount) != ACount) throw EWriteError("Stream write error");
}

std::int64_t TStream::CopyFrom(TStream& ASource, std::int64_t ACount) {
  // Zero means the rest of the source: at position 30 of 100 bytes, 70 are copied.
  if (ACount == 0) ACount = ASource.GetSize() - ASource.GetPosition();
  if (ACount <= 0) return 0;
  constexpr std::int64_t CHUNK = 64 * 1024;
  std::vector<std::uint8_t> Buffer(static_cast<std::size_t>(std::min(ACount, CHUNK)));
  std::int64_t Left = ACount;
  while (Left > 0) {
    // 150 KiB goes over as 64, 64 and 22.
    const std::int64_t Count = std::min(Left, CHUNK);
    ASource.ReadBuffer(Buffer.data(), Count);
    WriteBuffer(Buffer.data(), Count);
    Left -= Count;
  }
  return ACount;
}

}  // namespace rtl
