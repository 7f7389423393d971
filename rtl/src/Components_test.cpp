/*
 * Checks that components free what they own and that a data module builds itself from the form
 * text recorded for its class. The ownership tests count live instances through one static
 * counter, so each test has to bring it back to zero for the next. The form tests share a fixture
 * that records a module of in-memory resources before each test and removes it afterwards. In
 * between, constructing a data module by class name looks up the form, checks its class and
 * applies its properties, or throws.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rtl/Classes.h"
#include "rtl/Package.h"

namespace rtl {
namespace {

// Counts how many instances are alive, to see who frees what.
class TCounted : public TComponent {
 public:
  explicit TCounted(TComponent* AOwner) : TComponent(AOwner) { ++Alive; }
  ~TCounted() override { --Alive; }
  static inline int Alive = 0;
};

TEST(Component, OwnerFreesWhatItOwns) {
  {
    TComponent Owner(nullptr);
    new TCounted(&Owner);
    auto* Middle = new TCounted(&Owner);
    // Owned by Middle rather than Owner, so the count reaches zero only if freeing runs down the
    // whole chain.
    new TCounted(Middle);
    EXPECT_EQ(Middle->GetOwner(), &Owner);
    EXPECT_EQ(TCounted::Alive, 3);
  }
  EXPECT_EQ(TCounted::Alive, 0);
}

TEST(Component, FreedFirstItLeavesItsOwner) {
  TComponent Owner(nullptr);
  auto Child = std::make_unique<TCounted>(&Owner);
  new TCounted(&Owner);
  // Owner must drop its pointer here, or it would free the child a second time when it goes out of
  // scope.
  Child.reset();
  EXPECT_EQ(TCounted::Alive, 1);
}

constexpr char FORM[] =
    "object TestModule1: TTestModule1\n"
    "  OldCreateOrder = True\n"
    "  Height = 300\n"
    "  Width = 600\n"
    "end\n";

// The length leaves out the terminating zero, and the text is pointed to, not copied, so it must
// outlive the resource.
TResource Resource(const char* AName, const char* AText) {
  return {"RCDATA", AName, AText, std::strlen(AText)};
}

// A module carrying form resources, recorded in the module list for the fixture's lifetime.
class DataModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterModule(&FModule, this); }
  void TearDown() override { UnregisterModule(&FModule); }

  void ExpectReadError(const char* AClassName, const std::string& AMessage) {
    try {
      TDataModule Module(nullptr, AClassName);
      ADD_FAILURE() << "accepted " << AClassName;
    } catch (const EReadError& E) {
      EXPECT_EQ(E.Message(), AMessage);
    }
  }

  // The icon shares its name with the first form, so a lookup by name alone could pick the wrong
  // entry. ResourceCount below must match the number of entries.
  const TResource FResources[6] = {
      {"GROUP_ICON", "TTESTMODULE1", "icon", 4},
      Resource("TTESTMODULE1", FORM),
      Resource("TOTHERCLASS", "object X: TSomethingElse\nend\n"),
      Resource("TUNKNOWNPROP", "object X: TUnknownProp\n  Color = 5\nend\n"),
      Resource("TBADHEIGHT", "object X: TBadHeight\n  Height = 99999999999\nend\n"),
      Resource("TBADFLAG", "object X: TBadFlag\n  OldCreateOrder = 1\nend\n"),
  };
  TLibModule FModule{.Resources = FResources, .ResourceCount = 6};
};

TEST_F(DataModuleTest, TakesNameAndPropertiesFromItsForm) {
  TDataModule Module(nullptr, "TTestModule1");
  EXPECT_EQ(Module.GetName(), "TestModule1");
  EXPECT_TRUE(Module.GetOldCreateOrder());
  EXPECT_EQ(Module.GetHeight(), 300);
  EXPECT_EQ(Module.GetWidth(), 600);
}

TEST_F(DataModuleTest, IsFreedByItsOwner) {
  TComponent Owner(nullptr);
  // The lower-case name still finds TTESTMODULE1, as case does not matter in the lookup.
  auto* Module = new TDataModule(&Owner, "ttestmodule1");
  EXPECT_EQ(Module->GetOwner(), &Owner);
}

TEST_F(DataModuleTest, MissingFormIsResNotFound) {
  try {
    TDataModule Module(nullptr, "TMissing");
    FAIL() << "no error";
  } catch (const EResNotFound& E) {
    EXPECT_EQ(E.Message(), "Resource TMISSING not found");
  }
}

TEST_F(DataModuleTest, FormOfAnotherModuleIsGoneOnceItUnregisters) {
  UnregisterModule(&FModule);
  EXPECT_THROW(TDataModule(nullptr, "TTestModule1"), EResNotFound);
  // Recorded again so that TearDown finds the module it unregisters.
  RegisterModule(&FModule, this);
}

// An instance takes its form as it was read when the module was recorded: building one per
// request reads the form once, and a module recorded anew is read anew.
TEST_F(DataModuleTest, FormIsReadOncePerRecordingOfItsModule) {
  std::string Text = "object Changing1: TChanging\n  Height = 1\nend\n";
  const TResource Changing[1] = {{"RCDATA", "TCHANGING", Text.data(), Text.size()}};
  TLibModule Module{.Resources = Changing, .ResourceCount = 1};
  RegisterModule(&Module, &Text);
  EXPECT_EQ(TDataModule(nullptr, "TChanging").GetHeight(), 1);
  // Starting at 20 skips the 1 of Changing1 at index 15 and hits the height at index 39. The edit
  // keeps the length, so the pointer and size in Changing stay valid.
  Text[Text.find('1', 20)] = '2';
  EXPECT_EQ(TDataModule(nullptr, "tchanging").GetHeight(), 1);
  UnregisterModule(&Module);
  EXPECT_THROW(TDataModule(nullptr, "TChanging"), EResNotFound);
  RegisterModule(&Module, &Text);
  EXPECT_EQ(TDataModule(nullptr, "TChanging").GetHeight(), 2);
  UnregisterModule(&Module);
}

TEST_F(DataModuleTest, RefusesFormsThatDoNotFit) {
  ExpectReadError("TOtherClass",
                  "Form TOTHERCLASS describes an object of class TSomethingElse, not TOtherClass");
  ExpectReadError("TUnknownProp", "Error reading X.Color: Property does not exist");
  ExpectReadError("TBadHeight", "Error reading X.Height: Invalid property value");
  ExpectReadError("TBadFlag", "Error reading X.OldCreateOrder: Invalid property value");
}

TEST_F(DataModuleTest, FailedConstructionLeavesTheOwnerClean) {
  TComponent Owner(nullptr);
  // The base part has already joined Owner when the bad flag throws; it must leave again, or Owner
  // would later free a dead object.
  EXPECT_THROW(new TDataModule(&Owner, "TBadFlag"), EReadError);
  new TCounted(&Owner);
  EXPECT_EQ(TCounted::Alive, 1);
}

}  // namespace
}  // namespace rtl
