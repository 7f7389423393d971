// Components and their ownership, and data modules built from their form resource.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ModuleList.h"
#include "rtl/Classes.h"
#include "rtl/Forms.h"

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

namespace {

// What a data module takes from its form.
struct TFormValues {
  std::string Name;
  bool OldCreateOrder = false;
  int Height = 0;
  int Width = 0;
};

// Finds the form of `AClassName` among the loaded modules and reads it.
TFormValues ReadFormOf(std::string_view AClassName) {
  const std::optional<std::string_view> Text = FindFormText(AClassName);
  const std::string ResourceName = FormResourceName(AClassName);
  if (!Text) throw EResNotFound("Resource " + ResourceName + " not found");

  const TFormObject Form = ReadForm(*Text);
  if (!SameText(Form.ClassName, AClassName))
    throw EReadError("Form " + ResourceName + " describes an object of class " + Form.ClassName +
                     ", not " + std::string(AClassName));
  TFormValues Values;
  Values.Name = Form.Name;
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
      Values.OldCreateOrder = Property.Value == "True";
    } else if (SameText(Property.Name, "Height")) {
      Values.Height = Integer();
    } else if (SameText(Property.Name, "Width")) {
      Values.Width = Integer();
    } else {
      throw Invalid("Property does not exist");
    }
  }
  return Values;
}

// The forms this thread has read, by class name, while the module list stays as it was: a
// resource class's form is read once per thread and load of its module, not for every
// instance, and an instance built from a known form takes no lock. A thread's cache starts as
// that of generation 0, the list before any module was recorded; the count only grows.
struct TReadForms {
  std::uint64_t Generation = 0;
  std::vector<std::pair<std::string, TFormValues>> Entries;
};

const TFormValues& FormValuesOf(std::string_view AClassName) {
  thread_local TReadForms Forms;
  const std::uint64_t Generation = ModuleListGeneration();
  if (Forms.Generation != Generation) {
    Forms.Entries.clear();
    Forms.Generation = Generation;
  }
  for (const auto& [ClassName, Values] : Forms.Entries)
    if (SameText(ClassName, AClassName)) return Values;
  // Read with the list as it is now, which is at least as new as `Generation`: a change in
  // between only makes the next call read the form again. A form that fails is not kept.
  TFormValues Values = ReadFormOf(AClassName);
  return Forms.Entries.emplace_back(std::string(AClassName), std::move(Values)).second;
}

}  // namespace

TDataModule::TDataModule(TComponent* AOwner, std::string_view AClassName) : TComponent(AOwner) {
  const TFormValues& Values = FormValuesOf(AClassName);
  SetName(Values.Name);
  FOldCreateOrder = Values.OldCreateOrder;
  FHeight = Values.Height;
  FWidth = Values.Width;
}

TDataModule::~TDataModule() = default;

}  // namespace rtl
