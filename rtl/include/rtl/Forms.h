// Reading form resources: the text description of one object and its properties that a
// `TDataModule` is built from.
//
//   object ImagesResource1: TImagesResource1
//     OldCreateOrder = False
//     Height = 300
//   end
#pragma once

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

}  // namespace rtl
