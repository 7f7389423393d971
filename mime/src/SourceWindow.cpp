// Windows onto source streams.
#include "SourceWindow.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

namespace mime {

namespace {

// Whether `ASource` is a memory stream. A request body is a `TMemoryStream`: that exact type is
// checked first, which is cheaper than a cast through the class tree for each part.
bool IsMemoryStream(rtl::TStream& ASource) {
  return typeid(ASource) == typeid(rtl::TMemoryStream) ||
         dynamic_cast<rtl::TCustomMemoryStream*>(&ASource) != nullptr;
}

}  // namespace

TSourceWindow::TSourceWindow(rtl::TStream& ASource)
    : FSource(ASource), FInPlace(IsMemoryStream(ASource)) {
  if (!FInPlace) return;
  auto& Memory = static_cast<rtl::TCustomMemoryStream&>(ASource);
  FOrigin = Memory.GetPosition();
  const std::int64_t Size = Memory.GetSize();
  FData = static_cast<const char*>(Memory.Memory()) + std::min(FOrigin, Size);
  FSize = static_cast<std::size_t>(std::max<std::int64_t>(Size - FOrigin, 0));
  FAtEnd = true;
}

bool TSourceWindow::Fill() {
  if (FAtEnd) return false;
  const std::size_t Want = std::max(BLOCK_SIZE, FSize);
  const std::size_t Offset = FData == nullptr ? 0 : static_cast<std::size_t>(FData - FBuffer.get());
  if (Offset + FSize + Want > FCapacity) {
    // Move the window to the front of the buffer, into a larger one if that leaves too little room.
    if (FSize + Want > FCapacity) {
      auto Buffer = std::make_unique_for_overwrite<char[]>(FSize + Want);
      if (FSize != 0) std::memcpy(Buffer.get(), FData, FSize);
      FBuffer = std::move(Buffer);
      FCapacity = FSize + Want;
    } else if (FSize != 0) {
      std::memmove(FBuffer.get(), FData, FSize);
    }
    FData = FBuffer.get();
  }
  char* Target = FBuffer.get() + (FData - FBuffer.get()) + FSize;
  std::size_t Got = 0;
  while (Got < Want) {
    const std::int64_t Count = FSource.Read(Target + Got, static_cast<std::int64_t>(Want - Got));
    if (Count <= 0) {
      FAtEnd = true;
      break;
    }
    Got += static_cast<std::size_t>(Count);
  }
  FSize += Got;
  return Got != 0;
}

void TSourceWindow::Drop(std::size_t ACount) {
  FData += ACount;
  FSize -= ACount;
  FDropped += static_cast<std::int64_t>(ACount);
}

void TSourceWindow::Release(std::size_t AConsumed) {
  if (FInPlace) {
    FSource.SetPosition(FOrigin + FDropped + static_cast<std::int64_t>(AConsumed));
  } else if (AConsumed < FSize) {
    FSource.Seek(-static_cast<std::int64_t>(FSize - AConsumed), rtl::TSeekOrigin::soCurrent);
  }
}

}  // namespace mime
