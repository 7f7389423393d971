// The text list. Entries live in one vector and their texts back to back in blocks of characters
// that never move, so an entry costs no allocation of its own; an open-addressing hash table, under
// the process's keyed hash (rtl/Hash.h) since names come from clients, holds, for each name, the
// position of the first live entry of that name, and the entries of one name are chained in
// ascending order through a link in each entry. Names are compared against the entries' own text,
// so the table keeps no copies of them. Removing an entry only marks it (a tombstone), so removal
// by name stays constant time; the marks are swept out when they outnumber the live entries, or
// before an operation that works with indices (which need dense positions). Text that no live entry
// uses any more is dropped from the buffer in the same way.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "rtl/Classes.h"
#include "rtl/Hash.h"

namespace rtl {

TStrings::~TStrings() = default;

namespace {

constexpr std::string_view::size_type NO_NAME = std::string_view::npos;

std::string_view NameOf(std::string_view ALine) {
  const auto Separator = ALine.find('=');
  return Separator == NO_NAME ? std::string_view() : ALine.substr(0, Separator);
}

std::string_view ValueOf(std::string_view ALine) {
  const auto Separator = ALine.find('=');
  return Separator == NO_NAME ? std::string_view() : ALine.substr(Separator + 1);
}

bool SameName(std::string_view A, std::string_view B, bool ACaseSensitive) {
  return ACaseSensitive ? A == B : SameText(A, B);
}

// The keyed hash of a name, so that names sent from outside cannot be chosen to collide; the
// table takes its low bits.
std::uint32_t HashOf(std::string_view AName, bool ACaseSensitive) {
  return static_cast<std::uint32_t>(ACaseSensitive ? HashText(AName) : HashTextIgnoreCase(AName));
}

// The entries' texts back to back in blocks that never move: when a block is full the next text
// starts a new one, so no text is copied as the list grows, a list never holds its text twice, and
// a text larger than the blocks gets a block of its own size. Blocks double from 256 bytes up to
// 64 KiB, so a short list stays small and a long one reuses the allocator's warm memory.
class TTextBuffer {
 public:
  TTextBuffer() = default;
  TTextBuffer(TTextBuffer&&) noexcept = default;
  TTextBuffer& operator=(TTextBuffer&&) noexcept = default;

  // Room for `ASize` bytes, which stay where they are until the buffer is cleared or freed.
  // Throws `std::bad_alloc`, changing nothing.
  char* Allocate(std::size_t ASize) {
    if (ASize > static_cast<std::size_t>(FEnd - FNext)) AddBlock(ASize);
    char* const Room = FNext;
    FNext += ASize;
    FSize += ASize;
    return Room;
  }
  // Makes sure that `ASize` bytes in all can be allocated next without failing. Throws
  // `std::bad_alloc`, changing nothing.
  void Reserve(std::size_t ASize) {
    if (ASize > static_cast<std::size_t>(FEnd - FNext)) AddBlock(ASize);
  }
  // The bytes allocated so far.
  std::size_t Size() const { return FSize; }

 private:
  static constexpr std::size_t FIRST_BLOCK = 256;
  static constexpr std::size_t LAST_BLOCK = 64 * 1024;

  void AddBlock(std::size_t AAtLeast) {
    // The list of blocks grows first, so that the block, once had, cannot be lost.
    FBlocks.reserve(FBlocks.size() + 1);
    const std::size_t Size = std::max(AAtLeast, FNextBlock);
    FBlocks.push_back(std::make_unique_for_overwrite<char[]>(Size));
    FNext = FBlocks.back().get();
    FEnd = FNext + Size;
    FNextBlock = std::min(2 * FNextBlock, LAST_BLOCK);
  }

  std::vector<std::unique_ptr<char[]>> FBlocks;
  char* FNext = nullptr;
  char* FEnd = nullptr;
  std::size_t FSize = 0;
  std::size_t FNextBlock = FIRST_BLOCK;
};

}  // namespace

std::string TStrings::GetName(int AIndex) const { return std::string(NameOf(Get(AIndex))); }

std::string TStrings::GetValueFromIndex(int AIndex) const {
  return std::string(ValueOf(Get(AIndex)));
}

EListError::~EListError() = default;

struct TStringList::TImpl {
  using TPosition = std::uint32_t;
  static constexpr TPosition NONE = std::numeric_limits<TPosition>::max();

  struct TEntry {
    // Where the entry's text stands, in a block of `Text`.
    const char* Data;
    std::size_t Size;
    // The length of the name (the text before the first "="), or NO_NAME for a line without a
    // name; only named entries are in the table.
    std::size_t NameSize;
    std::uint32_t Hash;
    // The next live entry of the same name, or NONE; on the first of a name also the last one.
    TPosition Next;
    TPosition Last;
    bool Live;

    bool Named() const { return NameSize != NO_NAME; }
  };
  // One slot of the table: the first live entry of a name, and that name's hash (NONE: free).
  struct TSlot {
    TPosition Position;
    std::uint32_t Hash;
  };

  bool CaseSensitive = true;
  std::vector<TEntry> Entries;
  std::size_t Dead = 0;
  // The texts of the entries; `Garbage` bytes of it belong to no live entry.
  TTextBuffer Text;
  std::size_t Garbage = 0;
  // A power of two in size (or empty), at most three quarters used.
  std::vector<TSlot> Slots;
  std::size_t Used = 0;

  int Count() const { return static_cast<int>(Entries.size() - Dead); }
  std::size_t Mask() const { return Slots.size() - 1; }

  std::string_view TextOf(const TEntry& AEntry) const {
    return std::string_view(AEntry.Data, AEntry.Size);
  }
  std::string_view NameOf(const TEntry& AEntry) const {
    return std::string_view(AEntry.Data, AEntry.NameSize);
  }

  // The text of an entry: a whole line, or a name and a value with "=" between them.
  struct TText {
    std::string_view Head;
    std::string_view Value = {};
    bool Named = false;

    std::size_t Size() const { return Head.size() + (Named ? 1 + Value.size() : 0); }
  };

  // Stores `AText` as the text of `AEntry`; its old text becomes garbage. The text may be text of
  // the list itself. Throws `std::bad_alloc`, changing nothing.
  void SetText(TEntry& AEntry, const TText& AText) {
    const std::size_t Size = AText.Size();
    char* Target = Text.Allocate(Size);
    Garbage += AEntry.Size;
    AEntry.Data = Target;
    AEntry.Size = Size;
    if (!AText.Head.empty()) std::memcpy(Target, AText.Head.data(), AText.Head.size());
    if (!AText.Named) return;
    Target += AText.Head.size();
    *Target = '=';
    if (!AText.Value.empty()) std::memcpy(Target + 1, AText.Value.data(), AText.Value.size());
  }

  // Drops the garbage from the text buffer once it is most of it; positions stay.
  void Tidy() {
    if (Garbage <= 4096 || Garbage <= Text.Size() / 2) return;
    TTextBuffer Kept;
    // At once, so that the copies below cannot fail with some entries moved.
    Kept.Reserve(Text.Size() - Garbage);
    for (TEntry& Entry : Entries) {
      char* Target = Kept.Allocate(Entry.Size);
      if (Entry.Size != 0) std::memcpy(Target, Entry.Data, Entry.Size);
      Entry.Data = Target;
    }
    Text = std::move(Kept);
    Garbage = 0;
  }

  // The slot holding the name `AName` of hash `AHash`, or the free slot where it would go.
  std::size_t SlotOf(std::string_view AName, std::uint32_t AHash) const {
    for (std::size_t Slot = AHash & Mask();; Slot = (Slot + 1) & Mask()) {
      const TSlot& Candidate = Slots[Slot];
      if (Candidate.Position == NONE) return Slot;
      if (Candidate.Hash == AHash &&
          SameName(NameOf(Entries[Candidate.Position]), AName, CaseSensitive))
        return Slot;
    }
  }

  // Position of the first live entry named `AName` of hash `AHash`, or NONE.
  TPosition Find(std::string_view AName, std::uint32_t AHash) const {
    return Slots.empty() ? NONE : Slots[SlotOf(AName, AHash)].Position;
  }
  TPosition Find(std::string_view AName) const { return Find(AName, HashOf(AName, CaseSensitive)); }

  // Makes room for one more name, doubling the table when it would pass three quarters.
  void Reserve() {
    if ((Used + 1) * 4 <= Slots.size() * 3) return;
    std::vector<TSlot> Old(std::max<std::size_t>(Slots.size() * 2, 16), TSlot{NONE, 0});
    Old.swap(Slots);
    for (const TSlot& Slot : Old) {
      if (Slot.Position == NONE) continue;
      std::size_t Target = Slot.Hash & Mask();
      while (Slots[Target].Position != NONE) Target = (Target + 1) & Mask();
      Slots[Target] = Slot;
    }
  }

  // Frees `ASlot`, moving later entries of its probe run back so that no run has a gap.
  void FreeSlot(std::size_t ASlot) {
    std::size_t Hole = ASlot;
    for (std::size_t Slot = (Hole + 1) & Mask(); Slots[Slot].Position != NONE;
         Slot = (Slot + 1) & Mask()) {
      const std::size_t Home = Slots[Slot].Hash & Mask();
      // The entry may fill the hole when its home is not within (Hole, Slot], cyclically.
      const bool HomeAfterHole = ((Home - Hole - 1) & Mask()) < ((Slot - Hole) & Mask());
      if (!HomeAfterHole) {
        Slots[Hole] = Slots[Slot];
        Hole = Slot;
      }
    }
    Slots[Hole] = TSlot{NONE, 0};
    --Used;
  }

  // Enters the live entry at `APosition`, which comes after every entry of its name, into the
  // table slot `ASlot` that `SlotOf` gave for its name after a `Reserve`.
  void IndexEntry(TPosition APosition, std::size_t ASlot) {
    TSlot& Found = Slots[ASlot];
    if (Found.Position == NONE) {
      Found = TSlot{APosition, Entries[APosition].Hash};
      ++Used;
      return;
    }
    TEntry& First = Entries[Found.Position];
    Entries[First.Last].Next = APosition;
    First.Last = APosition;
  }
  void IndexEntry(TPosition APosition) {
    TEntry& Entry = Entries[APosition];
    Entry.Next = NONE;
    Entry.Last = APosition;
    if (!Entry.Named()) return;
    Reserve();
    IndexEntry(APosition, SlotOf(NameOf(Entry), Entry.Hash));
  }

  // Appends an entry of the text `AText`, whose name is `ANameSize` long (NO_NAME: it has none)
  // and hashes to `AHash`; returns its position, not yet in the table.
  TPosition Push(const TText& AText, std::size_t ANameSize, std::uint32_t AHash) {
    if (Entries.size() >= NONE) throw std::bad_alloc();
    const TPosition Position = static_cast<TPosition>(Entries.size());
    // The entry is made in place and filled field by field: a copy of an entry built beside it
    // would read back fields just stored, which waits for every store before it, the text's
    // included.
    Entries.emplace_back();
    TEntry& Entry = Entries.back();
    try {
      SetText(Entry, AText);
    } catch (...) {
      Entries.pop_back();
      throw;
    }
    Entry.NameSize = ANameSize;
    Entry.Hash = AHash;
    Entry.Next = NONE;
    Entry.Last = Position;
    Entry.Live = true;
    return Position;
  }
  void Append(std::string_view ALine) {
    const std::size_t NameSize = ALine.find('=');
    const std::uint32_t Hash =
        NameSize == NO_NAME ? 0 : HashOf(ALine.substr(0, NameSize), CaseSensitive);
    IndexEntry(Push({ALine}, NameSize, Hash));
  }

  void Remove(TPosition APosition) {
    TEntry& Entry = Entries[APosition];
    if (Entry.Named()) {
      const std::size_t Slot = SlotOf(NameOf(Entry), Entry.Hash);
      const TPosition FirstPosition = Slots[Slot].Position;
      TEntry& First = Entries[FirstPosition];
      if (FirstPosition == APosition) {
        if (Entry.Next == NONE) {
          FreeSlot(Slot);
        } else {
          Entries[Entry.Next].Last = Entry.Last;
          Slots[Slot].Position = Entry.Next;
        }
      } else {
        // A later entry of its name: unlink it from the chain (only index-based removal does
        // this, and that sweeps the list anyway).
        TPosition Before = FirstPosition;
        while (Entries[Before].Next != APosition) Before = Entries[Before].Next;
        Entries[Before].Next = Entry.Next;
        if (First.Last == APosition) First.Last = Before;
      }
    }
    Entry.Live = false;
    Entry.NameSize = NO_NAME;
    Garbage += Entry.Size;
    Entry.Size = 0;
    ++Dead;
    if (Dead > 64 && Dead > Entries.size() / 2) Sweep();
    Tidy();
  }

  // Drops the tombstones, so that positions equal indices again, and rebuilds the table.
  void Sweep() {
    if (Dead == 0) return;
    std::erase_if(Entries, [](const TEntry& AEntry) { return !AEntry.Live; });
    Dead = 0;
    Reindex();
  }

  void Reindex() {
    std::fill(Slots.begin(), Slots.end(), TSlot{NONE, 0});
    Used = 0;
    for (std::size_t Position = 0; Position < Entries.size(); ++Position)
      IndexEntry(static_cast<TPosition>(Position));
  }

  std::size_t Checked(int AIndex) {
    if (AIndex < 0 || AIndex >= Count())
      throw EListError("List index out of bounds (" + std::to_string(AIndex) + ")");
    Sweep();
    return static_cast<std::size_t>(AIndex);
  }
};

TStringList::TStringList() : FImpl(std::make_unique<TImpl>()) {}
TStringList::~TStringList() = default;

int TStringList::GetCount() const { return FImpl->Count(); }

std::string TStringList::Get(int AIndex) const {
  return std::string(FImpl->TextOf(FImpl->Entries[FImpl->Checked(AIndex)]));
}

int TStringList::Add(std::string_view S) {
  const int Result = FImpl->Count();
  FImpl->Append(S);
  return Result;
}

void TStringList::Delete(int AIndex) {
  FImpl->Remove(static_cast<TImpl::TPosition>(FImpl->Checked(AIndex)));
}

void TStringList::Clear() {
  FImpl->Entries.clear();
  FImpl->Slots.clear();
  FImpl->Text = {};
  FImpl->Garbage = 0;
  FImpl->Used = 0;
  FImpl->Dead = 0;
}

int TStringList::IndexOfName(std::string_view AName) const {
  if (FImpl->Find(AName) == TImpl::NONE) return -1;
  FImpl->Sweep();
  return static_cast<int>(FImpl->Find(AName));
}

std::string TStringList::GetValue(std::string_view AName) const {
  const TImpl::TPosition Position = FImpl->Find(AName);
  if (Position == TImpl::NONE) return std::string();
  return std::string(ValueOf(FImpl->TextOf(FImpl->Entries[Position])));
}

void TStringList::SetValue(std::string_view AName, std::string_view AValue) {
  TImpl& Impl = *FImpl;
  const std::uint32_t Hash = HashOf(AName, Impl.CaseSensitive);
  if (AValue.empty()) {
    const TImpl::TPosition Position = Impl.Find(AName, Hash);
    if (Position != TImpl::NONE) Impl.Remove(Position);
    return;
  }
  if (AName.find('=') != NO_NAME) {
    // No entry has that name, as names end at their first "=": the line is appended, named by
    // the text of `AName` before its "=".
    std::string Line;
    Line.reserve(AName.size() + 1 + AValue.size());
    Impl.Append(Line.append(AName).append("=").append(AValue));
    return;
  }
  // One probe serves both the lookup and the insertion.
  Impl.Reserve();
  const std::size_t Slot = Impl.SlotOf(AName, Hash);
  const TImpl::TPosition Position = Impl.Slots[Slot].Position;
  if (Position != TImpl::NONE) {
    // The same name but perhaps for letter case: same length, same hash, same chain.
    Impl.SetText(Impl.Entries[Position], {AName, AValue, true});
    Impl.Tidy();
    return;
  }
  Impl.IndexEntry(Impl.Push({AName, AValue, true}, AName.size(), Hash), Slot);
}

void TStringList::SetCaseSensitive(bool AValue) {
  TStrings::SetCaseSensitive(AValue);
  if (FImpl->CaseSensitive == AValue) return;
  FImpl->CaseSensitive = AValue;
  for (TImpl::TEntry& Entry : FImpl->Entries)
    if (Entry.Named()) Entry.Hash = HashOf(FImpl->NameOf(Entry), AValue);
  FImpl->Reindex();
}

}  // namespace rtl
