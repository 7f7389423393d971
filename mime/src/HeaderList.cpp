// The header field list of a part.
#include "mime/HeaderList.h"

#include <new>

#include "HeaderText.h"

namespace mime {

// Keeps the header fields of a part in two tables: one run of text holding the entries back to
// back in list order, and a line table giving each entry's start, size and name size. Additions
// and replacements go through `PlaceLine`, which makes room in the text and keeps the starts in
// step; `Delete` does the same for removals. Lookups go through `Find`, which compares names in
// place, so the first entry of a name wins.
THeaderList::THeaderList() { SetCaseSensitive(false); }

THeaderList::~THeaderList() = default;

std::size_t THeaderList::Checked(int AIndex) const {
  if (AIndex < 0 || AIndex >= GetCount())
    throw rtl::EListError("List index out of bounds (" + std::to_string(AIndex) + ")");
  return static_cast<std::size_t>(AIndex);
}

// Makes entry `AIndex` exactly `ASize` bytes long and returns where its text goes; the caller must
// then write all of those bytes. An index equal to the line count appends, a smaller one replaces.
char* THeaderList::PlaceLine(std::size_t AIndex, std::size_t ASize, std::size_t ANameSize) {
  const bool Fresh = AIndex == FLines.Size();
  const std::size_t Start = Fresh ? FText.Size() : FLines.Data()[AIndex].Start;
  const std::size_t OldSize = Fresh ? 0 : FLines.Data()[AIndex].Size;
  // Offsets are kept in 32 bits.
  if (FText.Size() - OldSize + ASize >= NO_NAME) throw std::bad_alloc();
  // The line table first: should the text not grow, the new line is taken back (which, as it
  // shrinks the table, cannot fail).
  if (Fresh) FLines.Splice(AIndex, 0, 1);
  char* Target = nullptr;
  try {
    Target = FText.Splice(Start, OldSize, ASize);
  } catch (...) {
    if (Fresh) FLines.Splice(AIndex, 1, 0);
    throw;
  }
  TLine* Lines = FLines.Data();
  Lines[AIndex] =
      TLine{static_cast<std::uint32_t>(Start), static_cast<std::uint32_t>(ASize),
            ANameSize == std::string_view::npos ? NO_NAME : static_cast<std::uint32_t>(ANameSize)};
  // Later entries move by the change in size: with sizes 5, 7 and 3 the starts are 0, 5 and 12,
  // and growing the first to 9 makes them 0, 9 and 16. When an entry shrinks, the unsigned sum
  // wraps round to the right start.
  for (std::size_t I = AIndex + 1; I < FLines.Size(); ++I)
    Lines[I].Start = static_cast<std::uint32_t>(Lines[I].Start + ASize - OldSize);
  return Target;
}

int THeaderList::Add(std::string_view S) {
  const std::size_t Index = FLines.Size();
  std::memcpy(PlaceLine(Index, S.size(), S.find('=')), S.data(), S.size());
  return static_cast<int>(Index);
}

void THeaderList::PutField(std::size_t AIndex, std::string_view AName, std::string_view AValue) {
  char* Target = PlaceLine(AIndex, AName.size() + 1 + AValue.size(), AName.size());
  std::memcpy(Target, AName.data(), AName.size());
  Target[AName.size()] = '=';
  std::memcpy(Target + AName.size() + 1, AValue.data(), AValue.size());
}

void THeaderList::AddField(std::string_view AName, std::string_view AValue) {
  PutField(FLines.Size(), AName, AValue);
}

void THeaderList::Delete(int AIndex) {
  const std::size_t Index = Checked(AIndex);
  const TLine Line = FLines.Data()[Index];
  FText.Splice(Line.Start, Line.Size, 0);
  FLines.Splice(Index, 1, 0);
  TLine* Lines = FLines.Data();
  for (std::size_t I = Index; I < FLines.Size(); ++I) Lines[I].Start -= Line.Size;
}

void THeaderList::Clear() {
  FText.Clear();
  FLines.Clear();
}

int THeaderList::Find(std::string_view AName, bool ACaseSensitive) const {
  // The name of a line ends at its first "=", so a name holding one matches no line.
  const TLine* Lines = FLines.Data();
  for (std::size_t I = 0; I < FLines.Size(); ++I) {
    // Comparing sizes first skips most text compares, and also passes over entries without "=",
    // whose name size is `NO_NAME`.
    if (Lines[I].NameSize != AName.size()) continue;
    const std::string_view Name(FText.Data() + Lines[I].Start, AName.size());
    if (ACaseSensitive ? Name == AName : rtl::SameText(Name, AName)) return static_cast<int>(I);
  }
  return -1;
}

int THeaderList::IndexOfName(std::string_view AName) const {
  return Find(AName, GetCaseSensitive());
}

std::string_view THeaderList::FieldValue(std::string_view AName) const {
  const int Index = Find(AName, false);
  if (Index < 0) return {};
  // The added 1 skips the "=".
  return Text(static_cast<std::size_t>(Index)).substr(AName.size() + 1);
}

std::string THeaderList::GetValue(std::string_view AName) const {
  const int Index = IndexOfName(AName);
  if (Index < 0) return std::string();
  return std::string(Text(static_cast<std::size_t>(Index)).substr(AName.size() + 1));
}

void THeaderList::SetValue(std::string_view AName, std::string_view AValue) {
  const int Index = IndexOfName(AName);
  if (AValue.empty()) {
    // An empty value removes the first entry of that name, and adds nothing when there is none.
    if (Index >= 0) Delete(Index);
    return;
  }
  if (Index < 0 && AName.find('=') != std::string_view::npos) {
    // The line's name is the text of `AName` before its first "=".
    std::string Line;
    Line.reserve(AName.size() + 1 + AValue.size());
    // `Add` finds the name anew: "a=b" with value "c" gives the line "a=b=c", named "a".
    Add(Line.append(AName).append(1, '=').append(AValue));
    return;
  }
  PutField(Index < 0 ? FLines.Size() : static_cast<std::size_t>(Index), AName, AValue);
}

}  // namespace mime
