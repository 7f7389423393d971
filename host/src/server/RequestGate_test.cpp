/*
 * Runs the gate over a table of request heads and checks what it decides, whether the request
 * counts on its route, and how much of the body budget is held afterwards. Each case builds its
 * own store, admission and hold, so none sees what another took. The budget is partly used up
 * before the gate runs, because the gate's outcome depends on what is left.
 */
#include "server/RequestGate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "rtl/TestFiles.h"

namespace QuarnelHost {
namespace {

constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t MIB = 1024 * KIB;
// Lies between the bodies of 1000 bytes and 512 KiB used below, so the cases show both a hold of
// the whole length and one cut to a read's worth.
constexpr std::uint64_t READ = 80 * KIB;

// A request's head and where it was routed, the room there is for its body, and what the gate
// must say. The host answers for "quarnel.example" only; the budget is 1 MiB, all of it one
// client's share.
struct TGateCase {
  const char* Name;
  const char* Method;
  // Zero for a chunked body too, so only `Chunked` tells it from a request without a body.
  std::uint64_t Length;
  bool Chunked;
  bool Expect;
  unsigned Version;
  const char* Host;
  bool Answered;             // the route decided the answer (404)
  bool Main;                 // on the main listener
  // Also set in cases that must not be refused for it: no body, or an answer already known, means
  // nothing is stored.
  bool FullStore;            // the route's store keeps more free than it has
  std::uint64_t OthersHold;  // of the budget, for another client
  TGate::TKind Kind;
  std::optional<TRefusalKind> Refusal;
  bool OnRoute;
  // Still true on an answer or a refusal made after the gate has looked at `Expect`; a refusal of
  // access comes before that and leaves it false.
  bool Continue;
  std::uint64_t Held;  // of the budget, after the gate
};

using K = TGate::TKind;

class RequestGate : public testing::TestWithParam<TGateCase> {};

TEST_P(RequestGate, RefusesOrLetsTheBodyIn) {
  const TGateCase& C = GetParam();
  rtl::testing::TTempDir Dir;
  // No file system can keep `UINT64_MAX` bytes free, so the outcome does not depend on the
  // machine's disk.
  TFreeSpace Store(Dir.Path(), C.FullStore ? UINT64_MAX : 0);
  TAdmission Admission(10, 0, 64, MIB, 100);
  // Held under another address, this shrinks what is left of the budget but not the client's own
  // share.
  ASSERT_TRUE(Admission.TakeBudget(boost::asio::ip::make_address("127.0.0.3"), C.OthersHold));
  TBudgetHold Hold(Admission, boost::asio::ip::make_address("127.0.0.2"), READ);
  const TAccessPolicy Access{{"quarnel.example"}, {}};
  const TCorsPolicy Cors;
  TRequestHead Head;
  Head.Method = C.Method;
  Head.Target = "/images/cat/photo";
  Head.Host = C.Host;
  Head.Version = C.Version;
  Head.HasLength = !C.Chunked;
  Head.Length = C.Length;
  Head.Chunked = C.Chunked;
  if (C.Expect) Head.Expect = "100-continue";
  TRouted Routed;
  if (C.Answered) Routed.Answer.emplace().Status = 404;

  // Null credentials let a POST through without any, which leaves the host name as the reason for
  // an access refusal.
  const TGate Gate = GateRequest({Access, Cors, nullptr}, Head, Routed, C.Main, &Store, Hold, 0);
  EXPECT_EQ(Gate.Kind, C.Kind);
  EXPECT_EQ(Gate.Refusal ? std::optional(Gate.Refusal->Kind) : std::nullopt, C.Refusal);
  EXPECT_EQ(Gate.OnRoute, C.OnRoute);
  EXPECT_EQ(Gate.Continue, C.Continue);
  EXPECT_EQ(Hold.Held(), C.Held);
}

// Early cases also fill the store or the budget, so a check made out of order would change their
// result. The last case leaves 81919 bytes, one less than a read; `ASmallBodyHoldsItsLength`
// leaves exactly the 1000 it needs.
INSTANTIATE_TEST_SUITE_P(
    Heads, RequestGate,
    testing::Values(
        TGateCase{"NoBody", "GET", 0, false, false, 11, "quarnel.example", false, true, true, 0,
                  K::Dispatch, std::nullopt, true, false, 0},
        TGateCase{"WhoSendsItFirst", "POST", 1000, false, true, 11, "other.example", true, true,
                  true, MIB, K::Refuse, TRefusalKind::Misdirected, true, false, 0},
        TGateCase{"AKnownAnswerInsteadOfContinue", "POST", 1000, false, true, 11, "quarnel.example",
                  true, true, true, MIB, K::Answer, std::nullopt, true, true, 0},
        TGateCase{"AKnownAnswerAfterTheBody", "POST", 1000, false, false, 11, "quarnel.example",
                  true, true, true, 0, K::Read, std::nullopt, false, false, 1000},
        TGateCase{"TheMetricsListenerReadsNoBody", "POST", 1000, false, false, 11, "any.example",
                  true, false, true, MIB, K::Answer, std::nullopt, true, false, 0},
        TGateCase{"AFullStore", "POST", 1000, false, true, 11, "quarnel.example", false, true, true,
                  0, K::Refuse, TRefusalKind::InsufficientStorage, false, true, 0},
        TGateCase{"ContinueWithAReadAhead", "POST", 512 * KIB, false, true, 11, "quarnel.example",
                  false, true, false, 0, K::Read, std::nullopt, false, true, READ},
        TGateCase{"NoContinueInHttp10", "POST", 512 * KIB, false, true, 10, "quarnel.example",
                  false, true, false, 0, K::Read, std::nullopt, false, false, READ},
        TGateCase{"AChunkedBodyHoldsAReadAhead", "POST", 0, true, false, 11, "quarnel.example",
                  false, true, false, 0, K::Read, std::nullopt, false, false, READ},
        TGateCase{"ASmallBodyHoldsItsLength", "POST", 1000, false, false, 11, "quarnel.example",
                  false, true, false, MIB - 1000, K::Read, std::nullopt, false, false, 1000},
        TGateCase{"LargerThanTheShare", "POST", MIB + 1, false, false, 11, "quarnel.example", false,
                  true, false, 0, K::Refuse, TRefusalKind::BodyTooLarge, false, false, 0},
        TGateCase{"TheBudgetHeldByOthers", "POST", 512 * KIB, false, false, 11, "quarnel.example",
                  false, true, false, MIB - READ + 1, K::Refuse, TRefusalKind::BodyBudget, false,
                  false, 0}),
    [](const testing::TestParamInfo<TGateCase>& AInfo) { return AInfo.param.Name; });

}  // namespace
}  // namespace QuarnelHost
