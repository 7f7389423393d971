/*
 * Plays scripted lives of a request body against `TBodyPace` and checks each verdict and the time
 * of the next look. All times are offsets from one fixed start handed in by the test, so nothing
 * sleeps and bounds are hit to the millisecond. Each case builds and starts its own pace, then
 * applies its steps in order; the state left by one step is what the next one meets.
 */
#include "server/BodyPace.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace QuarnelHost {
namespace {

using TVerdict = TBodyPace::TVerdict;
using std::chrono::milliseconds;
using std::chrono::seconds;

// One step of a body's life, at `At` after it began: bytes arriving, a try for the budget that
// fails or succeeds, or a look with the verdict it must find and, when the body goes on, when
// the next look is due.
struct TPaceStep {
  // `NoBudget` here is a failed try for the budget, not the verdict of the same name.
  enum TKind { Arrive, NoBudget, Budget, Look } Kind;
  milliseconds At;
  std::uint64_t Bytes = 0;
  TVerdict Verdict = TVerdict::Going;
  // When left out, the next look is not checked, as after a verdict that ends the body.
  std::optional<milliseconds> Next = std::nullopt;
};

TPaceStep ArriveAt(int AMs, std::uint64_t ABytes) {
  return {TPaceStep::Arrive, milliseconds(AMs), ABytes};
}
TPaceStep NoBudgetAt(int AMs) { return {TPaceStep::NoBudget, milliseconds(AMs)}; }
TPaceStep BudgetAt(int AMs) { return {TPaceStep::Budget, milliseconds(AMs)}; }
// Takes plain milliseconds so that the table stays short; the optional is converted by hand
// because an int does not turn into milliseconds implicitly.
TPaceStep LookAt(int AMs, TVerdict AVerdict, std::optional<int> ANextMs = std::nullopt) {
  std::optional<milliseconds> Next;
  if (ANextMs) Next = milliseconds(*ANextMs);
  return {TPaceStep::Look, milliseconds(AMs), 0, AVerdict, Next};
}

struct TPaceCase {
  const char* Name;
  seconds Idle;
  std::uint64_t MinRate;
  seconds Window;
  // The earlier of the idle timeout and the window's end, but the window counts only with a
  // minimum rate: 5 s idle and a 1 s window at rate 0 give 5000.
  int FirstLookMs;  // due right after the start
  std::vector<TPaceStep> Steps;
};

class BodyPace : public testing::TestWithParam<TPaceCase> {};

TEST_P(BodyPace, EndsABodyOnlyPastABound) {
  const TPaceCase& C = GetParam();
  // Any fixed point would do, since the pace only adds to and compares the times it is given.
  const TBodyPace::TClock::time_point Begun{seconds(1000)};
  TBodyPace Pace(C.Idle, C.MinRate, C.Window);
  Pace.Start(Begun);
  EXPECT_EQ(Pace.NextLook(), Begun + milliseconds(C.FirstLookMs));
  for (std::size_t N = 0; N < C.Steps.size(); ++N) {
    const TPaceStep& Step = C.Steps[N];
    const auto Now = Begun + Step.At;
    if (Step.Kind == TPaceStep::Arrive) Pace.Arrived(Step.Bytes, Now);
    if (Step.Kind == TPaceStep::NoBudget) Pace.Budgeted(false, Now);
    if (Step.Kind == TPaceStep::Budget) Pace.Budgeted(true, Now);
    // The other kinds have no verdict to check; their effect shows in a later look.
    if (Step.Kind != TPaceStep::Look) continue;
    EXPECT_EQ(Pace.Look(Now), Step.Verdict) << "step " << N;
    if (Step.Next) {
      // Asked after `Look`, which moves the window on when it ended within the rate: 200 bytes by
      // 2000 put the next look at 4000.
      EXPECT_EQ(Pace.NextLook(), Begun + *Step.Next) << "step " << N;
    }
  }
}

// A first failed try at 1000 with 3 s idle ends the wait at 4000, whatever tries follow; the one
// at 3900 is due again at 3950, and at 4000 the end wins. A wait also outlasts the plain idle
// timeout: at 3500 the verdict is still a retry. Once the budget comes at 2500, a 2 s window runs
// to 4500 and counts only new bytes: 349 have arrived, but 150 came before the wait, so 199 miss
// the 200 needed. Budget without a wait moves nothing, so the window still ends at 2000.
INSTANTIATE_TEST_SUITE_P(
    Bounds, BodyPace,
    testing::Values(TPaceCase{"IdleWithoutAByte",
                              seconds(30),
                              0,
                              seconds(30),
                              30000,
                              {LookAt(29999, TVerdict::Going, 30000),
                               LookAt(30000, TVerdict::Idle)}},
                    TPaceCase{"EveryByteRestartsTheIdleTimeout",
                              seconds(30),
                              0,
                              seconds(30),
                              30000,
                              {ArriveAt(20000, 1), LookAt(30000, TVerdict::Going, 50000),
                               LookAt(50000, TVerdict::Idle)}},
                    TPaceCase{"TheWindowComesFirst",
                              seconds(30),
                              100,
                              seconds(2),
                              2000,
                              {ArriveAt(1000, 200), LookAt(2000, TVerdict::Going, 4000)}},
                    TPaceCase{"SlowerThanTheRateOverAWindow",
                              seconds(30),
                              100,
                              seconds(2),
                              2000,
                              {ArriveAt(1000, 199), LookAt(2000, TVerdict::TooSlow)}},
                    TPaceCase{"EachWindowCountsItsOwnBytes",
                              seconds(30),
                              100,
                              seconds(2),
                              2000,
                              {ArriveAt(500, 1000), LookAt(2000, TVerdict::Going, 4000),
                               ArriveAt(3000, 199), LookAt(4000, TVerdict::TooSlow)}},
                    TPaceCase{"NoMinimumRate",
                              seconds(5),
                              0,
                              seconds(1),
                              5000,
                              {ArriveAt(4000, 1), LookAt(5000, TVerdict::Going, 9000)}},
                    TPaceCase{"WaitingForTheBudgetTriesAgain",
                              seconds(30),
                              100,
                              seconds(2),
                              2000,
                              {NoBudgetAt(1000), LookAt(1000, TVerdict::Going, 1050),
                               LookAt(1050, TVerdict::Retry), NoBudgetAt(1050),
                               LookAt(1099, TVerdict::Going, 1100)}},
                    TPaceCase{"AWaitIsNeitherIdleNorSlow",
                              seconds(3),
                              100,
                              seconds(2),
                              2000,
                              {NoBudgetAt(1000), LookAt(2000, TVerdict::Retry), NoBudgetAt(2000),
                               LookAt(3500, TVerdict::Retry)}},
                    TPaceCase{"AWaitEndsAtTheIdleTimeoutFromItsFirstTry",
                              seconds(3),
                              0,
                              seconds(30),
                              3000,
                              {NoBudgetAt(1000), NoBudgetAt(2000), NoBudgetAt(3900),
                               LookAt(3950, TVerdict::Retry), LookAt(4000, TVerdict::NoBudget)}},
                    TPaceCase{"TheBudgetRestartsTheIdleTimeoutAndTheWindow",
                              seconds(3),
                              100,
                              seconds(2),
                              2000,
                              {ArriveAt(500, 150), NoBudgetAt(1000), BudgetAt(2500),
                               LookAt(2500, TVerdict::Going, 4500), ArriveAt(3000, 199),
                               LookAt(4500, TVerdict::TooSlow)}},
                    TPaceCase{"ABudgetWithoutAWaitChangesNothing",
                              seconds(30),
                              100,
                              seconds(2),
                              2000,
                              {BudgetAt(1500), LookAt(2000, TVerdict::TooSlow)}}),
    [](const testing::TestParamInfo<TPaceCase>& AInfo) { return AInfo.param.Name; });

}  // namespace
}  // namespace QuarnelHost
