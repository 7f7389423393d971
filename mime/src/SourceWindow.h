// A window onto the unread bytes of a source stream, for one decoder operation. A memory stream is
// read in place; any other stream is read in large blocks into a buffer of the window's own. The
// window never moves the source except by `Release`, which leaves the source right after the bytes
// the operation consumed (seeking back over bytes read ahead). Owned by one operation on one
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "rtl/Classes.h"

namespace mime {

class TSourceWindow {
 public:
  // The smallest number of bytes asked of a non-memory source at a time.
  static constexpr std::size_t BLOCK_SIZE = 64 * 1024;

  explicit TSourceWindow(rtl::TStream& ASource);
  TSourceWindow(const TSourceWindow&) = delete;
  TSourceWindow& operator=(const TSourceWindow&) = delete;

  // The bytes in the window; offsets below count from `Data()`.
  const char* Data() const { return FData; }
  std::size_t Size() const { return FSize; }
  // Whether the source has no more bytes beyond the window.
  bool AtEnd() const { return FAtEnd; }
  // Whether bytes have been dropped from the front, so `Data()` no longer starts where the
  // operation began.
  bool HasDropped() const { return FDropped != 0; }

  // Appends at least `BLOCK_SIZE` bytes, and at least as many as the window already holds, or
  // as many as are left; returns false, with `AtEnd` set, when none were left. Throws what the
  // source's `Read` throws.
  bool Fill();
  // Forgets the first `ACount` bytes of the window (the operation is done with them).
  void Drop(std::size_t ACount);
  // Positions the source right after the first `AConsumed` bytes of the window; the last call
  // made on a window.
  void Release(std::size_t AConsumed);

 private:
  rtl::TStream& FSource;
  bool FInPlace;
  const char* FData = nullptr;
  std::size_t FSize = 0;
  bool FAtEnd = false;
  std::int64_t FDropped = 0;
  // In place: the source position of the operation's first byte.
  std::int64_t FOrigin = 0;
  // Read into the buffer: FBuffer holds FCapacity bytes; the window is its bytes from FData on.
  std::unique_ptr<char[]> FBuffer;
  std::size_t FCapacity = 0;
};

}  // namespace mime
