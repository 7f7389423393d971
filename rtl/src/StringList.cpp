// The text list. Entries live in one vector; a hash index maps each name to the ascending
// positions of the entries of that name. Removing an entry only marks it (a tombstone), so
// removal by name stays constant time; the marks are swept out when they outnumber the live
// entries, or before an operation that works with indices (which need dense positions).
#include <algorithm>
#include <unordered_map>

#include "rtl/Classes.h"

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

}  // namespace

std::string TStrings::GetName(int AIndex) const { return std::string(NameOf(Get(AIndex))); }

std::string TStrings::GetValueFromIndex(int AIndex) const {
  return std::string(ValueOf(Get(AIndex)));
}

EListError::~EListError() = default;

struct TStringList::TImpl {
  struct TEntry {
    std::string Text;
    bool Live;
  };
  // The positions of the live entries of one name, ascending; those before `Head` are gone.
  struct TPositions {
    std::vector<std::size_t> Items;
    std::size_t Head = 0;
  };

  bool CaseSensitive = true;
  std::vector<TEntry> Entries;
  std::size_t Dead = 0;
  std::unordered_map<std::string, TPositions> Index;

  int Count() const { return static_cast<int>(Entries.size() - Dead); }

  std::string Key(std::string_view AName) const {
    std::string Result(AName);
    if (!CaseSensitive)
      for (char& C : Result)
        if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
    return Result;
  }

  // Position of the first live entry named `AName`, or NO_NAME.
  std::size_t Find(std::string_view AName) const {
    const auto Found = Index.find(Key(AName));
    return Found == Index.end() ? NO_NAME : Found->second.Items[Found->second.Head];
  }

  void IndexEntry(std::size_t APosition) {
    const std::string_view Line = Entries[APosition].Text;
    if (Line.find('=') != NO_NAME) Index[Key(NameOf(Line))].Items.push_back(APosition);
  }

  void Append(std::string_view ALine) {
    Entries.push_back({std::string(ALine), true});
    IndexEntry(Entries.size() - 1);
  }

  void Remove(std::size_t APosition) {
    TEntry& Entry = Entries[APosition];
    if (Entry.Text.find('=') != NO_NAME) {
      const auto Found = Index.find(Key(NameOf(Entry.Text)));
      TPositions& Positions = Found->second;
      if (Positions.Items[Positions.Head] == APosition) {
        ++Positions.Head;
      } else {
        const auto Begin = Positions.Items.begin() + static_cast<std::ptrdiff_t>(Positions.Head);
        Positions.Items.erase(std::lower_bound(Begin, Positions.Items.end(), APosition));
      }
      if (Positions.Head == Positions.Items.size()) Index.erase(Found);
    }
    Entry.Live = false;
    Entry.Text = std::string();
    ++Dead;
    if (Dead > 64 && Dead > Entries.size() / 2) Sweep();
  }

  // Drops the tombstones, so that positions equal indices again, and rebuilds the index.
  void Sweep() {
    if (Dead == 0) return;
    std::erase_if(Entries, [](const TEntry& AEntry) { return !AEntry.Live; });
    Dead = 0;
    Reindex();
  }

  void Reindex() {
    Index.clear();
    for (std::size_t Position = 0; Position < Entries.size(); ++Position) IndexEntry(Position);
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
  return FImpl->Entries[FImpl->Checked(AIndex)].Text;
}

int TStringList::Add(std::string_view S) {
  const int Result = FImpl->Count();
  FImpl->Append(S);
  return Result;
}

void TStringList::Delete(int AIndex) { FImpl->Remove(FImpl->Checked(AIndex)); }

void TStringList::Clear() {
  FImpl->Entries.clear();
  FImpl->Index.clear();
  FImpl->Dead = 0;
}

int TStringList::IndexOfName(std::string_view AName) const {
  if (FImpl->Find(AName) == NO_NAME) return -1;
  FImpl->Sweep();
  return static_cast<int>(FImpl->Find(AName));
}

std::string TStringList::GetValue(std::string_view AName) const {
  const std::size_t Position = FImpl->Find(AName);
  if (Position == NO_NAME) return std::string();
  return std::string(ValueOf(FImpl->Entries[Position].Text));
}

void TStringList::SetValue(std::string_view AName, std::string_view AValue) {
  const std::size_t Position = FImpl->Find(AName);
  if (AValue.empty()) {
    if (Position != NO_NAME) FImpl->Remove(Position);
    return;
  }
  std::string Line;
  Line.reserve(AName.size() + 1 + AValue.size());
  Line.append(AName).append("=").append(AValue);
  if (Position == NO_NAME)
    FImpl->Append(Line);
  else
    FImpl->Entries[Position].Text = std::move(Line);
}

void TStringList::SetCaseSensitive(bool AValue) {
  TStrings::SetCaseSensitive(AValue);
  if (FImpl->CaseSensitive == AValue) return;
  FImpl->CaseSensitive = AValue;
  FImpl->Reindex();
}

}  // namespace rtl
