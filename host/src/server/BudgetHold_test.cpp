/*
 * Runs `TBudgetHold` against a real `TAdmission` and checks after each call both what it returned
 * and how much is held. The table test first takes budget for another client and for a neighbour
 * of the same client, then makes its calls on one hold in order, so each step starts from what the
 * steps before it left. The hold then goes out of scope, and the budget is tried again to see that
 * it came back. The last test runs two holds of one client side by side, to see that they draw on
 * one share.
 */
#include "server/BudgetHold.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace QuarnelHost {
namespace {

using boost::asio::ip::make_address;

constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t MIB = 1024 * KIB;
// The read's worth given to each hold. `ReadRoom` steps ahead by what has arrived, at least this
// and at most 1 MiB (12.8 reads): with 8 reads in, the step is 640 KiB and still grows, with 16
// reads in (1280 KiB) it is cut to 1 MiB.
constexpr std::uint64_t READ = 80 * KIB;

// One call on the hold and what it must find: `Ahead(Arrived, Most)`, `ReadRoom(Arrived,
// Most)` or `Cover(Arrived)`, giving `Result` (true/false as 1/0, or the room), then holding
// `Held`.
struct THoldStep {
  // `Cover` takes one number only, so its rows leave `Most` at 0 and nothing reads it.
  enum TKind { Ahead, ReadRoom, Cover } Kind;
  std::uint64_t Arrived;
  std::uint64_t Most;
  std::uint64_t Result;
  std::uint64_t Held;
};

struct THoldCase {
  const char* Name;
  std::uint64_t Budget;
  unsigned Share;               // percent of the budget one client may hold
  std::uint64_t OthersHold;     // taken first for another client
  std::uint64_t NeighbourHold;  // taken first for the same client
  std::vector<THoldStep> Steps;
};

// GoogleTest registers the cases under `Steps/BudgetHold`, which is why the plain `TEST` below can
// use the same suite name without this fixture.
class BudgetHold : public testing::TestWithParam<THoldCase> {};

TEST_P(BudgetHold, HoldsWhatArrivedAndAReadAheadWithinTheShare) {
  const THoldCase& C = GetParam();
  // Only the last two arguments matter to these cases: the budget in bytes and the percent of it
  // that one client may hold.
  TAdmission Admission(10, 0, 64, C.Budget, C.Share);
  const auto Client = make_address("127.0.0.2");
  const auto Other = make_address("127.0.0.3");
  // These two must succeed, as the numbers in the steps count on exactly this much being gone.
  ASSERT_TRUE(Admission.TakeBudget(Other, C.OthersHold));
  ASSERT_TRUE(Admission.TakeBudget(Client, C.NeighbourHold));
  {
    // The inner scope ends the hold before the checks below, so it is the destructor that gives
    // the budget back.
    TBudgetHold Hold(Admission, Client, READ);
    for (std::size_t N = 0; N < C.Steps.size(); ++N) {
      const THoldStep& Step = C.Steps[N];
      std::uint64_t Result = 0;
      if (Step.Kind == THoldStep::Ahead) Result = Hold.Ahead(Step.Arrived, Step.Most);
      if (Step.Kind == THoldStep::ReadRoom) Result = Hold.ReadRoom(Step.Arrived, Step.Most);
      if (Step.Kind == THoldStep::Cover) Result = Hold.Cover(Step.Arrived);
      EXPECT_EQ(Result, Step.Result) << "step " << N;
      EXPECT_EQ(Hold.Held(), Step.Held) << "step " << N;
    }
  }
  // The hold gave back all it took: what the others left is whole again.
  Admission.ReturnBudget(Other, C.OthersHold);
  Admission.ReturnBudget(Client, C.NeighbourHold);
  // Taking the client's full share works only when nothing is left counted against it: one byte
  // not given back by the hold would make this fail.
  EXPECT_TRUE(Admission.TakeBudget(Client, Admission.MostPerClient()));
}

// Five reads in a row that find the room they were given filled; the fifth finds less room than
// its step, so it reads a read's worth.
std::vector<THoldStep> FiveReads() {
  // Both cases that use these steps leave 8 * READ + 500 KiB free. Four reads bring the hold to 8
  // * READ; the fifth would go 8 * READ (640 KiB) further, which 500 KiB cannot take, so
  // `ReadRoom` falls back to one READ and ends at 9 * READ.
  return {{THoldStep::ReadRoom, 0, 64 * MIB, READ, READ},
          {THoldStep::ReadRoom, READ, 64 * MIB, READ, 2 * READ},
          {THoldStep::ReadRoom, 2 * READ, 64 * MIB, 2 * READ, 4 * READ},
          {THoldStep::ReadRoom, 4 * READ, 64 * MIB, 4 * READ, 8 * READ},
          {THoldStep::ReadRoom, 8 * READ, 64 * MIB, READ, 9 * READ}};
}

// In `WithoutRoomReadsWhatIsHeld`, 100 KiB are free and the first step takes 80 of them. With 30
// KiB in, a read's worth ahead needs 110 KiB, 30 more than is held with 20 left, so the room is
// the 50 KiB already held. With all 80 KiB in, the room is 0. A body that ends at 100 KiB needs
// just 20 more, and fits. Steps that ask for less than is held succeed and leave the hold as it
// is, since only `Release` makes it smaller.
INSTANTIATE_TEST_SUITE_P(
    Steps, BudgetHold,
    testing::Values(THoldCase{"AReadAheadOfWhatArrived",
                              1024 * MIB,
                              100,
                              0,
                              0,
                              {{THoldStep::Ahead, 0, 64 * MIB, 1, READ},
                               {THoldStep::Ahead, 10 * KIB, 64 * MIB, 1, 10 * KIB + READ},
                               {THoldStep::Ahead, 0, 64 * MIB, 1, 10 * KIB + READ}}},
                    THoldCase{"NeverPastTheLength",
                              1024 * MIB,
                              100,
                              0,
                              0,
                              {{THoldStep::Ahead, 0, 1000, 1, 1000},
                               {THoldStep::ReadRoom, 600, 1000, 400, 1000},
                               {THoldStep::ReadRoom, 3 * MIB, 3 * MIB + 5, 5, 3 * MIB + 5}}},
                    THoldCase{"ReadsGrowWithWhatArrivedUpToAMebibyte",
                              1024 * MIB,
                              100,
                              0,
                              0,
                              {{THoldStep::ReadRoom, 0, 64 * MIB, READ, READ},
                               {THoldStep::ReadRoom, READ, 64 * MIB, READ, 2 * READ},
                               {THoldStep::ReadRoom, 2 * READ, 64 * MIB, 2 * READ, 4 * READ},
                               {THoldStep::ReadRoom, 4 * READ, 64 * MIB, 4 * READ, 8 * READ},
                               {THoldStep::ReadRoom, 8 * READ, 64 * MIB, 8 * READ, 16 * READ},
                               {THoldStep::ReadRoom, 16 * READ, 64 * MIB, MIB, 16 * READ + MIB}}},
                    THoldCase{"AFullerBudgetReadsAReadAhead", 4 * MIB, 100,
                              4 * MIB - 8 * READ - 500 * KIB, 0, FiveReads()},
                    THoldCase{"AFullerShareReadsAReadAhead", 100 * MIB, 10, 0,
                              10 * MIB - 8 * READ - 500 * KIB, FiveReads()},
                    THoldCase{"WithoutRoomReadsWhatIsHeld",
                              MIB,
                              100,
                              MIB - 100 * KIB,
                              0,
                              {{THoldStep::Ahead, 0, 64 * MIB, 1, READ},
                               {THoldStep::ReadRoom, 30 * KIB, 64 * MIB, 50 * KIB, READ},
                               {THoldStep::ReadRoom, READ, 64 * MIB, 0, READ},
                               {THoldStep::Ahead, READ, 64 * MIB, 0, READ},
                               {THoldStep::Ahead, READ, 100 * KIB, 1, 100 * KIB}}},
                    THoldCase{"ABodyBeyondTheShareIsNotCovered",
                              100 * MIB,
                              1,
                              0,
                              0,
                              {{THoldStep::Ahead, 0, MIB, 1, READ},
                               {THoldStep::Cover, 500 * KIB, 0, 1, 500 * KIB},
                               {THoldStep::Cover, 100 * KIB, 0, 1, 500 * KIB},
                               {THoldStep::Cover, MIB + 1, 0, 0, 500 * KIB},
                               {THoldStep::Ahead, MIB - READ, MIB, 1, MIB}}}),
    [](const testing::TestParamInfo<THoldCase>& AInfo) { return AInfo.param.Name; });

// The share of 1% of 100 MiB is 1,048,576 bytes: a client holds no more, however it asks.
TEST(BudgetHold, AClientNeverHoldsMoreThanItsShare) {
  TAdmission Admission(10, 0, 64, 100 * MIB, 1);
  const auto Client = make_address("127.0.0.2");
  // Both holds name the same address, so what one takes is gone for the other.
  TBudgetHold First(Admission, Client, READ);
  TBudgetHold Second(Admission, Client, READ);
  std::uint64_t Arrived[2] = {0, 0};
  // The share is full long before 64 rounds; the rounds after that get a room of 0 and must change
  // nothing.
  for (int N = 0; N < 64; ++N) {
    Arrived[0] += First.ReadRoom(Arrived[0], 64 * MIB);
    Arrived[1] += Second.ReadRoom(Arrived[1], 64 * MIB);
  }
  EXPECT_LE(First.Held() + Second.Held(), Admission.MostPerClient());
  // The room returned is what is held less what has arrived, so adding it brings the two level
  // after each call.
  EXPECT_EQ(First.Held(), Arrived[0]);
  EXPECT_EQ(Second.Held(), Arrived[1]);
  // Guards against holds that stop too early. The reads take turns up to 8 * READ and 4 * READ,
  // 960 KiB of the 1024; the 64 KiB left are less than a read's worth, so both stop there, above
  // the bound of 864 KiB.
  EXPECT_GT(Arrived[0] + Arrived[1], Admission.MostPerClient() - 2 * READ);
}

}  // namespace
}  // namespace QuarnelHost
