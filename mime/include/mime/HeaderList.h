// The header fields of one part as a text list of "Name=value" entries. A part has a handful of
// fields, so the lines are searched from the front, and their text and line table live inside the
// list object while they fit: a usual header block costs no allocation. A decoder holds its list
// in itself (`TMessageDecoder::GetHeaders`); one thread at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "mime/Export.h"
#include "rtl/Classes.h"

namespace mime {

// A growable array of trivially copyable items, held in the object itself up to `N` items.
template <typename T, std::size_t N>
class TInlineArray {
 public:
  TInlineArray() = default;
  TInlineArray(const TInlineArray&) = delete;
  TInlineArray& operator=(const TInlineArray&) = delete;

  T* Data() { return FHeap ? FHeap.get() : FInline; }
  const T* Data() const { return FHeap ? FHeap.get() : FInline; }
  std::size_t Size() const { return FSize; }
  void Clear() { FSize = 0; }

  // Replaces the `ACount` items at `AAt` by `ANew` items left for the caller to write, moving the
  // items after them; returns the first of the new items. Throws `std::bad_alloc`.
  T* Splice(std::size_t AAt, std::size_t ACount, std::size_t ANew) {
    const std::size_t Tail = FSize - AAt - ACount;
    const std::size_t Size = FSize - ACount + ANew;
    if (Size > FCapacity) {
      const std::size_t Capacity = std::max(Size, FCapacity * 2);
      auto Heap = std::make_unique_for_overwrite<T[]>(Capacity);
      std::memcpy(Heap.get(), Data(), AAt * sizeof(T));
      std::memcpy(Heap.get() + AAt + ANew, Data() + AAt + ACount, Tail * sizeof(T));
      FHeap = std::move(Heap);
      FCapacity = Capacity;
    } else if (Tail != 0 && ACount != ANew) {
      std::memmove(Data() + AAt + ANew, Data() + AAt + ACount, Tail * sizeof(T));
    }
    FSize = Size;
    return Data() + AAt;
  }

 private:
  T FInline[N];
  std::unique_ptr<T[]> FHeap;
  std::size_t FSize = 0;
  std::size_t FCapacity = N;
};

class MIME_API THeaderList final : public rtl::TStrings {
 public:
  // Names match without regard to letter case unless `SetCaseSensitive(true)`.
  THeaderList();
  ~THeaderList() override;

  int GetCount() const override { return static_cast<int>(FLines.Size()); }
  // Throws `rtl::EListError` when `AIndex` is out of range.
  std::string Get(int AIndex) const override { return std::string(Text(Checked(AIndex))); }
  int Add(std::string_view S) override;
  // Throws `rtl::EListError` when `AIndex` is out of range.
  void Delete(int AIndex) override;
  void Clear() override;
  int IndexOfName(std::string_view AName) const override;
  std::string GetValue(std::string_view AName) const override;
  void SetValue(std::string_view AName, std::string_view AValue) override;

  // Appends the line "AName=AValue"; `AName` holds no "=". Throws `std::bad_alloc`.
  void AddField(std::string_view AName, std::string_view AValue);
  // The value of the first entry named `AName` letter case aside, whatever `CaseSensitive` says,
  // or empty text; valid until the list changes, and never to be handed back to the list itself.
  std::string_view FieldValue(std::string_view AName) const;
  // The value of the entry at `AIndex` (the text after its first "="), or empty text when
  // `AIndex` is -1; valid as `FieldValue`'s. `AIndex` must be -1 or an index of the list.
  std::string_view ValueAt(int AIndex) const {
    if (AIndex < 0) return {};
    const TLine& Line = FLines.Data()[AIndex];
    return Line.NameSize == NO_NAME
               ? std::string_view()
               : Text(static_cast<std::size_t>(AIndex)).substr(Line.NameSize + 1);
  }

 private:
  static constexpr std::uint32_t NO_NAME = UINT32_MAX;
  struct TLine {
    std::uint32_t Start;
    std::uint32_t Size;
    // The offset of the first "=" in the line, or NO_NAME.
    std::uint32_t NameSize;
  };

  std::size_t Checked(int AIndex) const;
  int Find(std::string_view AName, bool ACaseSensitive) const;
  std::string_view Text(std::size_t AIndex) const {
    const TLine& Line = FLines.Data()[AIndex];
    return {FText.Data() + Line.Start, Line.Size};
  }
  // Makes line `AIndex` (an existing one, or the end: a new line) `ASize` bytes long, named by
  // its first `ANameSize` bytes, and returns its text for the caller to write.
  char* PlaceLine(std::size_t AIndex, std::size_t ASize, std::size_t ANameSize);
  // Makes line `AIndex` (an existing one, or the end) "AName=AValue"; `AName` holds no "=".
  void PutField(std::size_t AIndex, std::string_view AName, std::string_view AValue);

  // The lines' text, back to back in line order; room for a usual form-data header block.
  TInlineArray<char, 192> FText;
  TInlineArray<TLine, 4> FLines;
};

}  // namespace mime
