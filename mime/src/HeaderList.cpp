// The header field list of a part.
#include "HeaderList.h"

#include "HeaderText.h"

namespace mime {

THeaderList::THeaderList() { SetCaseSensitive(false); }

THeaderList::~THeaderList() = default;

std::size_t THeaderList::Checked(int AIndex) const {
  if (AIndex < 0 || AIndex >= GetCount())
    throw rtl::EListError("List index out of bounds (" + std::to_string(AIndex) + ")");
  return static_cast<std::size_t>(AIndex);
}

int THeaderList::Add(std::string_view S) {
  FLines.emplace_back(S);
  return GetCount() - 1;
}

void THeaderList::Delete(int AIndex) {
  FLines.erase(FLines.begin() + static_cast<std::ptrdiff_t>(Checked(AIndex)));
}

int THeaderList::IndexOfName(std::string_view AName) const {
  // The name of a line ends at its first "=", so a name holding one matches no line; any other
  // name matches a line that starts with it and has its "=" right after it.
  for (const char C : AName)
    if (C == '=') return -1;
  const bool CaseSensitive = GetCaseSensitive();
  for (std::size_t I = 0; I < FLines.size(); ++I) {
    const std::string& Line = FLines[I];
    if (Line.size() <= AName.size() || Line[AName.size()] != '=') continue;
    const std::string_view Name(Line.data(), AName.size());
    if (CaseSensitive ? Name == AName : EqualNoCase(Name, AName)) return static_cast<int>(I);
  }
  return -1;
}

std::string THeaderList::GetValue(std::string_view AName) const {
  const int Index = IndexOfName(AName);
  if (Index < 0) return std::string();
  return FLines[static_cast<std::size_t>(Index)].substr(AName.size() + 1);
}

void THeaderList::SetValue(std::string_view AName, std::string_view AValue) {
  const int Index = IndexOfName(AName);
  if (AValue.empty()) {
    if (Index >= 0) Delete(Index);
    return;
  }
  std::string Line;
  Line.reserve(AName.size() + 1 + AValue.size());
  Line.append(AName).append(1, '=').append(AValue);
  if (Index < 0)
    FLines.push_back(std::move(Line));
  else
    FLines[static_cast<std::size_t>(Index)] = std::move(Line);
}

}  // namespace mime
