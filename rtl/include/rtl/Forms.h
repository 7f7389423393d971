// Form resources: reading the text description of one object and its properties that a
// `TDataModule` is built from, and finding the form of a class among the loaded modules.
//
//   object ImagesResource1: TImagesResource1
//     OldCreateOrder = False
//     Height = 300
//   end
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtl/Export.h"

namespace rtl {

struct TFormProperty {
  std::string Name;
  std::string Value;  // as stored: an integer, True/False, or a 'quoted' string unquoted
};

struct TFormObject {
  std::string Name;
  std::string ClassName;
  std::vector<TFormProperty> Properties;  // in stored order
};

// Parses a form. Throws `EReadError` naming the line when the text is not a well-formed form
// of one object without children.
RTL_API TFormObject ReadForm(std::string_view AText);

// The name of the form resource an object of class `AClassName` is built from: the class name
// in capitals.
RTL_API std::string FormResourceName(std::string_view AClassName);
// The text of the form resource of class `AClassName` ("RCDATA" named
// `FormResourceName(AClassName)`) among the loaded modules, or nullopt when none carries it.
RTL_API std::optional<std::string_view> FindFormText(std::string_view AClassName);

}  // namespace rtl
