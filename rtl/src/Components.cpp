// Components and their ownership, and data modules built from their form resource.
#include <algorithm>
#include <charconv>

#include "rtl/Classes.h"
#include "rtl/Forms.h"
#include "rtl/Package.h"

namespace rtl {

TComponent::TComponent(TComponent* AOwner) : FOwner(AOwner) {
  if (FOwner != nullptr) FOwner->FComponents.push_back(this);
}

TComponent::~TComponent() {
  while (!FComponents.empty()) {
    std::unique_ptr<TComponent> Owned(FComponents.back());
    FComponents.pop_back();
    Owned->FOwner = nullptr;
  }
  if (FOwner != nullptr) {
    auto& Siblings = FOwner->FComponents;
    Siblings.erase(std::find(Siblings.rbegin(), Siblings.rend(), this).base() - 1);
  }
}

TDataModule::TDataModule(TComponent* AOwner, std::string_view AClassName) : TComponent(AOwner) {
  std::string ResourceName(AClassName);
  std::ranges::transform(ResourceName, ResourceName.begin(), UpperCaseChar);
  const TResource* Resource = FindResource(ResourceName, "RCDATA");
  if (Resource == nullptr) throw EResNotFound("Resource " + ResourceName + " not found");

  const TFormObject Form =
      ReadForm(std::string_view(static_cast<const char*>(Resource->Data), Resource->Size));
  if (!SameText(Form.ClassName, AClassName))
    throw EReadError("Form " + ResourceName + " describes an object of class " + Form.ClassName +
                     ", not " + std::string(AClassName));
  SetName(Form.Name);
  for (const TFormProperty& Property : Form.Properties) {
    auto Invalid = [&](const char* AWhat) {
      return EReadError("Error reading " + Form.Name + "." + Property.Name + ": " + AWhat);
    };
    auto Integer = [&]() {
      int Value = 0;
      const char* End = Property.Value.data() + Property.Value.size();
      const char* Start = Property.Value.data() + (Property.Value.starts_with('+') ? 1 : 0);
      const auto [Stop, Error] = std::from_chars(Start, End, Value);
      if (Error != std::errc() || Stop != End) throw Invalid("Invalid property value");
      return Value;
    };
    if (SameText(Property.Name, "OldCreateOrder")) {
      if (Property.Value != "True" && Property.Value != "False")
        throw Invalid("Invalid property value");
      FOldCreateOrder = Property.Value == "True";
    } else if (SameText(Property.Name, "Height")) {
      FHeight = Integer();
    } else if (SameText(Property.Name, "Width")) {
      FWidth = Integer();
    } else {
      throw Invalid("Property does not exist");
    }
  }
}

TDataModule::~TDataModule() = default;

}  // namespace rtl
