/*
 * Checks the text list through its public operations, in three ways. A table of small cases fixes
 * the name=value rules, with one lookup after the assignments of each. Separate tests cover letter
 * case, index bounds and heavy adding and removing by name, where the list's tombstones and hash
 * table are under most strain. Last, a seeded random run plays the same operations on the list and
 * on a plain vector. Reading by index or finding an index makes the list sweep its tombstones, so
 * where a test does so decides which internal state the next lookups meet.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "rtl/Classes.h"

namespace rtl {
namespace {

// Reads by index, so on a list with tombstones the first `Get` sweeps them out.
std::vector<std::string> Lines(const TStrings& AList) {
  std::vector<std::string> Result;
  for (int I = 0; I < AList.GetCount(); ++I) Result.push_back(AList.Get(I));
  return Result;
}

// One row of the table. The lookup is made after the assignments, so its value and index describe
// the final list; -1 stands for an absent name.
struct TValuesCase {
  const char* Name;
  std::vector<std::string> Initial;
  std::vector<std::pair<std::string, std::string>> Assignments;  // SetValue calls, in order
  std::vector<std::string> Expected;
  std::string LookupName;
  std::string LookupValue;
  int LookupIndex;
};

// Found by GoogleTest through the namespace of the type; without it a failing case would be shown
// as raw bytes.
void PrintTo(const TValuesCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class ValuesTest : public ::testing::TestWithParam<TValuesCase> {};

TEST_P(ValuesTest, FollowsTheNameValueRules) {
  const TValuesCase& Case = GetParam();
  TStringList List;
  // `Add` takes any line as it is, so a case can start with repeated names or a line without "=",
  // which `SetValue` would not build.
  for (const std::string& Line : Case.Initial) List.Add(Line);
  for (const auto& [Name, Value] : Case.Assignments) List.SetValue(Name, Value);
  EXPECT_EQ(Lines(List), Case.Expected);
  EXPECT_EQ(List.GetValue(Case.LookupName), Case.LookupValue);
  EXPECT_EQ(List.IndexOfName(Case.LookupName), Case.LookupIndex);
}

// An empty value removes an entry only when it is assigned; a line "a=" that was added stays, and
// is found with an empty value.
INSTANTIATE_TEST_SUITE_P(
    StringList, ValuesTest,
    ::testing::Values(
        TValuesCase{"AppendsAnAbsentName", {"x=1"}, {{"a", "1"}}, {"x=1", "a=1"}, "a", "1", 1},
        TValuesCase{"ReplacesTheFirstOfThatName",
                    {"a=1", "b=2", "a=3"},
                    {{"a", "9"}},
                    {"a=9", "b=2", "a=3"},
                    "a",
                    "9",
                    0},
        TValuesCase{"EmptyValueRemovesTheFirstOfThatName",
                    {"a=1", "b=2", "a=3"},
                    {{"a", ""}},
                    {"b=2", "a=3"},
                    "a",
                    "3",
                    1},
        TValuesCase{
            "EmptyValueOfAnAbsentNameChangesNothing", {"a=1"}, {{"b", ""}}, {"a=1"}, "b", "", -1},
        TValuesCase{"RemovingEveryEntryOfANameOneByOne",
                    {"a=1", "a=2", "b=3", "a=4"},
                    {{"a", ""}, {"a", ""}, {"a", ""}},
                    {"b=3"},
                    "a",
                    "",
                    -1},
        TValuesCase{"RemoveThenAddAppendsAtTheEnd",
                    {"a=1", "b=2"},
                    {{"a", ""}, {"a", "5"}},
                    {"b=2", "a=5"},
                    "a",
                    "5",
                    1},
        TValuesCase{"NameEndsAtTheFirstEquals", {"a=b=c"}, {}, {"a=b=c"}, "a", "b=c", 0},
        TValuesCase{"NameContainingEqualsIsNeverFound", {"a=b=c"}, {}, {"a=b=c"}, "a=b", "", -1},
        TValuesCase{
            "LineWithoutEqualsHasNoName", {"abc"}, {{"abc", "1"}}, {"abc", "abc=1"}, "abc", "1", 1},
        TValuesCase{"EmptyName", {"=x"}, {}, {"=x"}, "", "x", 0},
        TValuesCase{"EmptyValueStoredByAdd", {"a="}, {}, {"a="}, "a", "", 0},
        TValuesCase{"CaseSensitiveByDefault",
                    {"Name=1"},
                    {{"name", "2"}},
                    {"Name=1", "name=2"},
                    "NAME",
                    "",
                    -1}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

TEST(StringList, CaseInsensitiveNames) {
  TStringList List;
  List.Add("Content-Type=text/plain");
  List.Add("x=1");
  EXPECT_TRUE(List.GetCaseSensitive());
  // Both lines were hashed with case kept, so the switch has to hash the names again and rebuild
  // the table before the lookup below can match.
  List.SetCaseSensitive(false);
  EXPECT_FALSE(List.GetCaseSensitive());
  EXPECT_EQ(List.GetValue("CONTENT-TYPE"), "text/plain");
  // The whole line is replaced, so the name takes the spelling of the assignment too.
  List.SetValue("content-type", "image/jpeg");
  EXPECT_EQ(Lines(List), (std::vector<std::string>{"content-type=image/jpeg", "x=1"}));
  List.SetValue("X", "");
  EXPECT_EQ(List.GetCount(), 1);
  // Only ASCII letters fold: other bytes compare as they are.
  List.Add("\xC3\xA9=1");
  // The two names are é and É in UTF-8, which differ in a byte outside ASCII.
  EXPECT_EQ(List.IndexOfName("\xC3\x89"), -1);
  List.SetCaseSensitive(true);
  EXPECT_EQ(List.IndexOfName("CONTENT-TYPE"), -1);
}

TEST(StringList, IndexAccessorsRefuseOutOfRange) {
  TStringList List;
  List.Add("a=1");
  List.SetValue("b", "2");
  // Leaves a tombstone at position 0, so index 0 must come to mean "b", the first live entry.
  List.SetValue("a", "");
  EXPECT_EQ(List.GetCount(), 1);
  EXPECT_EQ(List.GetName(0), "b");
  EXPECT_EQ(List.GetValueFromIndex(0), "2");
  for (int Index : {-1, 1, 2}) {
    EXPECT_THROW(List.Get(Index), EListError) << Index;
    EXPECT_THROW(List.Delete(Index), EListError) << Index;
  }
  List.Clear();
  EXPECT_EQ(List.GetCount(), 0);
  // After `Clear` the table has no slots at all, and a lookup must answer without probing it.
  EXPECT_EQ(List.GetValue("b"), "");
}

TEST(StringList, ManyAssignmentsAndRemovalsByName) {
  TStringList List;
  List.Add("first=kept");
  for (int I = 0; I < 100000; ++I) {
    List.SetValue("k" + std::to_string(I), "v" + std::to_string(I));
    // Two entries stay live after each removal, so the 65th tombstone, among 67 entries, sets off
    // a sweep; this repeats all through the loop, with no index operation to cause it.
    if (I > 0) List.SetValue("k" + std::to_string(I - 1), "");
    ASSERT_EQ(List.GetValue("k" + std::to_string(I)), "v" + std::to_string(I));
  }
  EXPECT_EQ(Lines(List), (std::vector<std::string>{"first=kept", "k99999=v99999"}));
  EXPECT_EQ(List.IndexOfName("k99999"), 1);
  EXPECT_EQ(List.GetValue("k99998"), "");
}

// Many names, half of them removed by name in a scattered order and some added again: every
// name must still be found exactly where it stands, however the table moved its slots.
TEST(StringList, ManyNamesRemovedInScatteredOrder) {
  TStringList List;
  constexpr int COUNT = 5000;
  for (int I = 0; I < COUNT; ++I) List.SetValue("n" + std::to_string(I), std::to_string(I));
  std::vector<int> Order(COUNT);
  for (int I = 0; I < COUNT; ++I) Order[I] = I;
  // The fixed seed gives the same order on every run of a build.
  std::shuffle(Order.begin(), Order.end(), std::mt19937(7));
  // The 2500 tombstones are not more than half of the 5000 entries, so no sweep rebuilds the table
  // here: the lookups below depend on each freed slot having closed its gap.
  for (int I = 0; I < COUNT / 2; ++I) List.SetValue("n" + std::to_string(Order[I]), "");
  for (int I = 0; I < COUNT / 4; ++I) List.SetValue("n" + std::to_string(Order[I]), "again");
  for (int I = 0; I < COUNT; ++I) {
    const int Name = Order[I];
    // The first quarter of the order was removed and added again, the second only removed, and the
    // rest never touched.
    const std::string Expected =
        I < COUNT / 4 ? "again" : (I < COUNT / 2 ? "" : std::to_string(Name));
    ASSERT_EQ(List.GetValue("n" + std::to_string(Name)), Expected) << Name;
  }
  EXPECT_EQ(List.GetCount(), COUNT / 2 + COUNT / 4);
  // The re-added names stand at the end, in the order they were added again.
  EXPECT_EQ(List.IndexOfName("n" + std::to_string(Order[0])), COUNT / 2);
  // 2500 untouched names and 1250 added again put the last one at index 3749.
  EXPECT_EQ(List.IndexOfName("n" + std::to_string(Order[COUNT / 4 - 1])),
            COUNT / 2 + COUNT / 4 - 1);
}

// Random operations on the list and on a plain vector that applies the rules the simple way;
// the two must agree after every step, across removals, sweeps and index operations.
class StringListModelTest : public ::testing::TestWithParam<bool> {};

TEST_P(StringListModelTest, AgreesWithAPlainVector) {
  const bool CaseSensitive = GetParam();
  // `std::tolower` is undefined for negative values, hence the cast to unsigned.
  auto Fold = [&](std::string S) {
    if (!CaseSensitive)
      for (char& C : S) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    return S;
  };
  std::vector<std::string> Model;
  auto ModelIndexOf = [&](const std::string& AName) {
    for (std::size_t I = 0; I < Model.size(); ++I) {
      const auto Separator = Model[I].find('=');
      // A line without "=" has no name, so it must not match even the empty name.
      if (Separator != std::string::npos && Fold(Model[I].substr(0, Separator)) == Fold(AName))
        return static_cast<int>(I);
    }
    return -1;
  };

  TStringList List;
  List.SetCaseSensitive(CaseSensitive);
  std::mt19937 Random(12345);
  // "a" and "A", like "dd" and "Dd", are one name or two depending on the mode; few names make
  // repeats frequent.
  const std::vector<std::string> Names = {"a", "A", "b", "c", "", "dd", "Dd"};
  // `N` must be at least 1, as `N - 1` would wrap at zero; hence the check for an empty model
  // before a deletion.
  auto Pick = [&](std::size_t N) {
    return std::uniform_int_distribution<std::size_t>(0, N - 1)(Random);
  };
  for (int Step = 0; Step < 20000; ++Step) {
    const std::string& Name = Names[Pick(Names.size())];
    const std::string Value = Pick(3) == 0 ? "" : std::to_string(Step);
    switch (Pick(5)) {
      case 0: {
        // A quarter of the added lines are bare names, which no lookup may find.
        const std::string Line = Pick(4) == 0 ? Name : Name + "=" + Value;
        EXPECT_EQ(List.Add(Line), static_cast<int>(Model.size()));
        Model.push_back(Line);
        break;
      }
      case 1:
        if (!Model.empty()) {
          const std::size_t Index = Pick(Model.size());
          List.Delete(static_cast<int>(Index));
          Model.erase(Model.begin() + static_cast<std::ptrdiff_t>(Index));
        }
        break;
      // Three picks in five assign by name.
      default: {
        List.SetValue(Name, Value);
        // The model is still unchanged here, so this is the entry the assignment had to act on.
        const int Index = ModelIndexOf(Name);
        if (Value.empty()) {
          if (Index >= 0) Model.erase(Model.begin() + Index);
        } else if (Index >= 0) {
          Model[static_cast<std::size_t>(Index)] = Name + "=" + Value;
        } else {
          Model.push_back(Name + "=" + Value);
        }
      }
    }
    const std::string& Probe = Names[Pick(Names.size())];
    const int Expected = ModelIndexOf(Probe);
    ASSERT_EQ(List.GetValue(Probe),
              Expected < 0 ? ""
                           : Model[static_cast<std::size_t>(Expected)].substr(
                                 Model[static_cast<std::size_t>(Expected)].find('=') + 1))
        << "step " << Step;
    // Finding an index sweeps the list, so it is asked only now and then, leaving tombstones in
    // place for the steps between.
    if (Step % 7 == 0) {
      ASSERT_EQ(List.IndexOfName(Probe), Expected) << "step " << Step;
    }
    ASSERT_EQ(List.GetCount(), static_cast<int>(Model.size())) << "step " << Step;
    // Comparing all lines sweeps too, and costs a full pass, so it is rarer still.
    if (Step % 101 == 0) {
      ASSERT_EQ(Lines(List), Model) << "step " << Step;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(StringList, StringListModelTest, ::testing::Bool(), [](const auto& AInfo) {
  return AInfo.param ? "CaseSensitive" : "CaseInsensitive";
});

}  // namespace
}  // namespace rtl
