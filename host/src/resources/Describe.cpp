// Module description.
#include "resources/Describe.h"

#include <fmt/format.h>

#include <string>

#include "resources/Router.h"
#include "rtl/Forms.h"

namespace QuarnelHost {

namespace {

using TJSON = nlohmann::ordered_json;

// Turns a bit set into names in the order of the table. TFlags is deduced from both arguments, so
// the table's value type must be exactly the type of the flags field.
template <class TFlags, std::size_t N>
TJSON FlagNames(TFlags AFlags, const std::pair<TFlags, const char*> (&ANames)[N]) {
  TJSON Names = TJSON::array();
  for (const auto& [Bit, Name] : ANames) {
    if (AFlags & Bit) Names.push_back(Name);
    // Each named bit is cleared once handled, so what remains after the loop is the bits the table
    // does not know.
    AFlags = static_cast<TFlags>(AFlags & ~Bit);
  }
  // Unknown bits are kept as one hexadecimal entry: a remainder of 0x30 adds "0x30", not two
  // entries. The cast makes an 8-bit value print as a number.
  if (AFlags) Names.push_back(fmt::format("0x{:X}", static_cast<unsigned>(AFlags)));
  return Names;
}

// Requires and contains come from the package information, units from the separate unit table, so
// the last two lists need not agree.
TJSON PackageJSON(const rtl::TPackageInfo& AInfo, const rtl::TPackageInfoTable& ATable) {
  static constexpr std::pair<std::uint32_t, const char*> PACKAGE_FLAGS[] = {
      {rtl::pfDesignOnly, "DesignOnly"},
      {rtl::pfRunOnly, "RunOnly"},
      {rtl::pfPackageModule, "PackageModule"}};
  static constexpr std::pair<std::uint8_t, const char*> UNIT_FLAGS[] = {
      {rtl::ufMainUnit, "MainUnit"},
      {rtl::ufPackageUnit, "PackageUnit"},
      {rtl::ufWeakUnit, "WeakUnit"},
      {rtl::ufImplicitUnit, "ImplicitUnit"}};
  TJSON Requires = TJSON::array();
  for (int I = 0; I < AInfo.RequiresCount; ++I) Requires.push_back(AInfo.Requires[I]);
  TJSON Contains = TJSON::array();
  for (int I = 0; I < AInfo.ContainsCount; ++I)
    Contains.push_back({{"name", AInfo.Contains[I].Name},
                        {"flags", FlagNames(AInfo.Contains[I].Flags, UNIT_FLAGS)}});
  TJSON Units = TJSON::array();
  for (int I = 0; I < ATable.UnitCount; ++I) Units.push_back(ATable.UnitInfo[I].Name);
  return {{"flags", FlagNames(AInfo.Flags, PACKAGE_FLAGS)},
          {"requires", Requires},
          {"contains", Contains},
          {"units", Units}};
}

std::string VersionText(const std::uint16_t (&AVersion)[4]) {
  return std::to_string(AVersion[0]) + "." + std::to_string(AVersion[1]) + "." +
         std::to_string(AVersion[2]) + "." + std::to_string(AVersion[3]);
}

// A module without a version record gives JSON null, not an object of empty fields.
TJSON VersionJSON(const rtl::TVersionInfo* AInfo) {
  if (!AInfo) return nullptr;
  // Maps a missing C string to JSON null; building a JSON string from a null pointer would be
  // undefined.
  auto Text = [](const char* S) { return S ? TJSON(S) : TJSON(nullptr); };
  return {{"fileVersion", VersionText(AInfo->FileVersion)},
          {"productVersion", VersionText(AInfo->ProductVersion)},
          {"fileDescription", Text(AInfo->FileDescription)},
          {"productName", Text(AInfo->ProductName)},
          {"programID", Text(AInfo->ProgramID)},
          {"language", AInfo->Language},
          {"codePage", AInfo->CodePage}};
}

// A class without a form gives null. A form that exists but cannot be read throws out of the whole
// description.
TJSON FormJSON(const std::string& AClassName) {
  const std::optional<std::string_view> Text = rtl::FindFormText(AClassName);
  if (!Text) return nullptr;
  const rtl::TFormObject Form = rtl::ReadForm(*Text);
  TJSON Properties = TJSON::object();
  // The ordered JSON type keeps the properties in form order. A repeated name keeps its first
  // position and takes the last value.
  for (const rtl::TFormProperty& P : Form.Properties) Properties[P.Name] = P.Value;
  return {{"resource", rtl::FormResourceName(AClassName)},
          {"name", Form.Name},
          {"className", Form.ClassName},
          {"properties", Properties}};
}

}  // namespace

nlohmann::ordered_json DescribeModule(const TModule& AModule) {
  const rtl::TLibModule& Lib = AModule.LibModule();
  TJSON Resources = TJSON::array();
  for (const Host::TResourceTypeInfo* Type : AModule.Registrations()) {
    // A fresh router for each class keeps its route list to that class alone, so routes are not
    // checked here against those of other classes.
    TRouter Router;
    Router.Add(*Type, AModule.Path());
    TJSON Routes = TJSON::array();
    for (const TRoute& R : Router.Routes())
      Routes.push_back(
          {{"method", R.Method}, {"path", R.PathText()}, {"endpoint", R.Endpoint->MethodName}});
    Resources.push_back({{"className", Type->ClassName},
                         {"resourceName", Type->Name.Name},
                         {"routes", Routes},
                         {"form", FormJSON(Type->ClassName)}});
  }
  // Both package pointers are dereferenced, so the module must have them; the version pointer may
  // be null.
  return {{"module", AModule.Path()},
          {"package", PackageJSON(*Lib.PackageInfo, *AModule.PackageInfoTable())},
          {"version", VersionJSON(Lib.VersionInfo)},
          {"resources", Resources}};
}

}  // namespace QuarnelHost
