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
  for (std::size_t I = 0; I < FLines.size(); ++I) {
    const std::string_view Line = FLines[I];
    const std::size_t Separator = Line.find('=');
    if (Separator == std::string_view::npos) continue;
    const std::string_view Name = Line.substr(0, Separator);
    if (GetCaseSensitive() ? Name == AName : EqualNoCase(Name, AName)) return static_cast<int>(I);
  }
  return -1;
}

std::string THeaderList::GetValue(std::string_view AName) const {
  const int Index = IndexOfName(AName);
  if (Index < 0) return std::string();
  const std::string& Line = FLines[static_cast<std::size_t>(Index)];
  return Line.substr(Line.find('=') + 1);
}

void THeaderList::SetValue(std::string_view AName, std::string_view AValue) {
  const int Index = IndexOfName(AName);
  if (AValue.empty()) {
    if (Index >= 0) Delete(Index);
    return;
  }
  std::string Line(AName);
  Line += '=';
  Line += AValue;
  if (Index < 0)
    FLines.push_back(std::move(Line));
  else
    FLines[static_cast<std::size_t>(Index)] = std::move(Line);
}

}  // namespace mime
