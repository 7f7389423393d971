// The header fields of one part as a text list of "Name=value" entries. A part has a handful of
// fields, so the list is a plain vector searched from the front: no index to build or keep.
// Owned by its decoder; one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rtl/Classes.h"

namespace mime {

class THeaderList final : public rtl::TStrings {
 public:
  // Names match without regard to letter case unless `SetCaseSensitive(true)`.
  THeaderList();
  ~THeaderList() override;

  int GetCount() const override { return static_cast<int>(FLines.size()); }
  // Throws `rtl::EListError` when `AIndex` is out of range.
  std::string Get(int AIndex) const override { return FLines[Checked(AIndex)]; }
  int Add(std::string_view S) override;
  // Throws `rtl::EListError` when `AIndex` is out of range.
  void Delete(int AIndex) override;
  void Clear() override { FLines.clear(); }
  int IndexOfName(std::string_view AName) const override;
  std::string GetValue(std::string_view AName) const override;
  void SetValue(std::string_view AName, std::string_view AValue) override;

  // Replaces the whole list by `ALines`, taking them over without a copy.
  void Assign(std::vector<std::string>&& ALines) { FLines = std::move(ALines); }

 private:
  std::size_t Checked(int AIndex) const;

  std::vector<std::string> FLines;
};

}  // namespace mime
