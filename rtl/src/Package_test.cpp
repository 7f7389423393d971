/*
 * Checks the order in which a package's units are initialized and finalized, and the lookups in
 * the process-wide module list. The unit procedures append to one shared log, so the order of
 * calls can be compared as a string; the fixture resets the log and the failure switch before each
 * test. The module list outlives a test, so the records registered from the stack are unregistered
 * before they go out of scope.
 */
#include "rtl/Package.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace rtl {
namespace {

// What the unit procedures did, in order.
std::string Log;
bool FailInit = false;

void InitA() { Log += "+A"; }
void FInitA() { Log += "-A"; }
void InitB() { Log += "+B"; }
void InitC() {
  if (FailInit) throw std::runtime_error("C failed");
  Log += "+C";
}
void FInitC() { Log += "-C"; }
void FInitD() { Log += "-D"; }

// D has no Init and B no FInit, so the logs show that a missing procedure is skipped while its
// unit still counts as initialized.
const TPackageUnitEntry UNITS[] = {
    {"A", InitA, FInitA}, {"B", InitB, nullptr},       {"D", nullptr, FInitD},
    {"C", InitC, FInitC}, {"Empty", nullptr, nullptr},
};
// The count must match the entries in UNITS, as loading indexes the table up to it.
const TPackageInfoTable TABLE = {5, UNITS};

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log.clear();
    FailInit = false;
  }
  TLibModule FModule{};
};

TEST_F(PackageTest, LoadInitializesInOrderAndUnloadFinalizesInReverse) {
  PackageLoad(&TABLE, &FModule);
  EXPECT_EQ(Log, "+A+B+C");
  EXPECT_EQ(FModule.InitializedUnits, 5);
  PackageUnload(&TABLE, &FModule);
  EXPECT_EQ(Log, "+A+B+C-C-D-A");
  EXPECT_EQ(FModule.InitializedUnits, 0);
  // InitializedUnits is already 0, so a second unload runs nothing.
  PackageUnload(&TABLE, &FModule);
  EXPECT_EQ(Log, "+A+B+C-C-D-A");
}

TEST_F(PackageTest, FailedInitFinalizesTheUnitsBeforeItAndRethrows) {
  FailInit = true;
  try {
    PackageLoad(&TABLE, &FModule);
    FAIL() << "no error";
  } catch (const std::runtime_error& E) {
    EXPECT_STREQ(E.what(), "C failed");
  }
  // C throws at index 3, before the count moves past 3, so the rollback finalizes indices 2, 1 and
  // 0 and C's own FInit never runs.
  EXPECT_EQ(Log, "+A+B-D-A");
  EXPECT_EQ(FModule.InitializedUnits, 0);
  PackageUnload(&TABLE, &FModule);
  EXPECT_EQ(Log, "+A+B-D-A");
}

TEST(ModuleList, FindsModulesAndResources) {
  static const char ICON[] = "icon";
  const TResource First[] = {{"RCDATA", "TFORM1", "one", 3}, {"GROUP_ICON", "MAINICON", ICON, 4}};
  const TResource Second[] = {{"RCDATA", "TForm2", "two", 3}};
  // Only the addresses of these integers matter: FindModule compares them and doesn't read through
  // them.
  int InstanceA = 0;
  int InstanceB = 0;
  TLibModule A{.Resources = First, .ResourceCount = 2};
  TLibModule B{.Resources = Second, .ResourceCount = 1};
  RegisterModule(&A, &InstanceA);
  RegisterModule(&B, &InstanceB);

  EXPECT_EQ(FindModule(&InstanceA), &A);
  EXPECT_EQ(FindModule(&InstanceB), &B);
  EXPECT_EQ(FindResource("tform1", "RCDATA"), &First[0]);
  EXPECT_EQ(FindResource("TFORM2", "RCDATA"), &Second[0]);
  EXPECT_EQ(FindResource("MainIcon", "GROUP_ICON"), &First[1]);
  EXPECT_EQ(FindResource("MAINICON", "RCDATA"), nullptr);
  // The type must match exactly, while the name ignores case.
  EXPECT_EQ(FindResource("TFORM1", "rcdata"), nullptr);
  EXPECT_EQ(FindResource("TFORM", "RCDATA"), nullptr);
  EXPECT_EQ(FindResource("TFORM11", "RCDATA"), nullptr);

  // A record of another layout is found by its file, but nothing past its head is read.
  int InstanceOther = 0;
  TLibModule Other{.AbiVersion = MODULE_ABI_VERSION + 1, .Resources = Second, .ResourceCount = 1};
  RegisterModule(&Other, &InstanceOther);
  EXPECT_EQ(FindModule(&InstanceOther), &Other);
  EXPECT_EQ(FindResource("TFORM2", "RCDATA"), &Second[0]);
  UnregisterModule(&B);
  // Other still points at the same resource array, so a null result here proves its record is
  // skipped.
  EXPECT_EQ(FindResource("TFORM2", "RCDATA"), nullptr);
  RegisterModule(&B, &InstanceB);
  UnregisterModule(&Other);

  UnregisterModule(&A);
  UnregisterModule(&A);
  EXPECT_EQ(FindModule(&InstanceA), nullptr);
  EXPECT_EQ(FindResource("TFORM1", "RCDATA"), nullptr);
  EXPECT_EQ(FindModule(&InstanceB), &B);
  UnregisterModule(&B);
  EXPECT_EQ(FindModule(&InstanceB), nullptr);
}

}  // namespace
}  // namespace rtl
