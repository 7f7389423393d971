#include "server/Admission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace QuarnelHost {
namespace {

using boost::asio::ip::make_address;

// The connections open before a new one from `Asking` is looked at: `Open` admitted in order,
// then `Closed` released.
struct TConnectionCase {
  const char* Name;
  std::size_t MaxConnections;
  std::size_t MaxPerAddress;
  std::vector<const char*> Open;
  std::vector<const char*> Closed;
  const char* Asking;
  std::optional<std::string> Refusal;
  unsigned IPv6Prefix = 64;
};

class ConnectionAdmission : public testing::TestWithParam<TConnectionCase> {};

TEST_P(ConnectionAdmission, RefusesOnlyPastACap) {
  const TConnectionCase& C = GetParam();
  TAdmission Admission(C.MaxConnections, C.MaxPerAddress, C.IPv6Prefix, 0);
  for (const char* Address : C.Open) Admission.Admit(make_address(Address));
  for (const char* Address : C.Closed) Admission.Release(make_address(Address));
  EXPECT_EQ(Admission.Refusal(make_address(C.Asking)), C.Refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Caps, ConnectionAdmission,
    testing::Values(
        TConnectionCase{"FirstConnection", 2, 1, {}, {}, "127.0.0.1", std::nullopt},
        TConnectionCase{
            "UnderBothCaps", 3, 2, {"127.0.0.1", "127.0.0.2"}, {}, "127.0.0.1", std::nullopt},
        TConnectionCase{"AtTheTotalCap",
                        2,
                        0,
                        {"127.0.0.1", "127.0.0.2"},
                        {},
                        "127.0.0.3",
                        "2 connections are open"},
        TConnectionCase{"TotalCapBeforeAddressCap",
                        2,
                        2,
                        {"127.0.0.1", "127.0.0.1"},
                        {},
                        "127.0.0.1",
                        "2 connections are open"},
        TConnectionCase{"AtTheAddressCap",
                        10,
                        2,
                        {"127.0.0.1", "127.0.0.1", "127.0.0.2"},
                        {},
                        "127.0.0.1",
                        "2 connections from 127.0.0.1 are open"},
        TConnectionCase{"AddressCapIsPerAddress",
                        10,
                        2,
                        {"127.0.0.1", "127.0.0.1"},
                        {},
                        "127.0.0.2",
                        std::nullopt},
        TConnectionCase{
            "IPv6AddressCap", 10, 1, {"::1"}, {}, "::1", "1 connections from ::/64 are open"},
        TConnectionCase{"IPv6Slash64IsOneClient",
                        10,
                        2,
                        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:fffe"},
                        {},
                        "2001:db8:1:2:a::7",
                        "2 connections from 2001:db8:1:2::/64 are open"},
        TConnectionCase{"IPv6NextSlash64IsAnotherClient",
                        10,
                        2,
                        {"2001:db8:1:2::1", "2001:db8:1:2::2"},
                        {},
                        "2001:db8:1:3::1",
                        std::nullopt},
        TConnectionCase{"IPv6Slash48",
                        10,
                        2,
                        {"2001:db8:1:2::1", "2001:db8:1:ffff::1"},
                        {},
                        "2001:db8:1:7::1",
                        "2 connections from 2001:db8:1::/48 are open",
                        48},
        TConnectionCase{"IPv6PrefixInsideAByte",
                        10,
                        2,
                        {"2001:db8:0:10::1", "2001:db8:0:1f::1"},
                        {},
                        "2001:db8:0:1a::1",
                        "2 connections from 2001:db8:0:10::/60 are open",
                        60},
        TConnectionCase{"IPv6PrefixInsideAByteEndsThere",
                        10,
                        2,
                        {"2001:db8:0:10::1", "2001:db8:0:1f::1"},
                        {},
                        "2001:db8:0:20::1",
                        std::nullopt,
                        60},
        TConnectionCase{"IPv6Slash128IsPerAddress",
                        10,
                        2,
                        {"2001:db8::1", "2001:db8::1", "2001:db8::2"},
                        {},
                        "2001:db8::1",
                        "2 connections from 2001:db8::1 are open",
                        128},
        TConnectionCase{"IPv6Slash128LeavesTheNeighbourIn",
                        10,
                        2,
                        {"2001:db8::1", "2001:db8::1"},
                        {},
                        "2001:db8::2",
                        std::nullopt,
                        128},
        TConnectionCase{"IPv4MappedCountsAsItsIPv4Address",
                        10,
                        2,
                        {"::ffff:192.0.2.1", "192.0.2.1"},
                        {},
                        "::ffff:192.0.2.1",
                        "2 connections from 192.0.2.1 are open"},
        TConnectionCase{"IPv4MappedAddressesAreNotOneSlash64",
                        10,
                        2,
                        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
                        {},
                        "::ffff:192.0.2.2",
                        std::nullopt},
        TConnectionCase{"CloseInTheSlash64FreesIt",
                        10,
                        2,
                        {"2001:db8::1", "2001:db8::2"},
                        {"2001:db8::2"},
                        "2001:db8::3",
                        std::nullopt},
        TConnectionCase{"NoAddressCap",
                        10,
                        0,
                        {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
                        {},
                        "127.0.0.1",
                        std::nullopt},
        TConnectionCase{"CloseFreesTheTotalCap",
                        2,
                        0,
                        {"127.0.0.1", "127.0.0.2"},
                        {"127.0.0.1"},
                        "127.0.0.3",
                        std::nullopt},
        TConnectionCase{"CloseFreesTheAddressCap",
                        10,
                        1,
                        {"127.0.0.1"},
                        {"127.0.0.1"},
                        "127.0.0.1",
                        std::nullopt}),
    [](const testing::TestParamInfo<TConnectionCase>& AInfo) { return AInfo.param.Name; });

// Takes (positive) and returns (negative) of the body budget, each with whether it fits.
struct TBudgetStep {
  std::int64_t Bytes;
  bool Fits = true;
};
struct TBudgetCase {
  const char* Name;
  std::uint64_t Budget;
  std::vector<TBudgetStep> Steps;
};

class BodyBudget : public testing::TestWithParam<TBudgetCase> {};

TEST_P(BodyBudget, TakesWhatFitsAndNothingElse) {
  const TBudgetCase& C = GetParam();
  TAdmission Admission(1, 0, 64, C.Budget);
  for (std::size_t N = 0; N < C.Steps.size(); ++N) {
    const TBudgetStep& Step = C.Steps[N];
    if (Step.Bytes < 0) {
      Admission.ReturnBudget(static_cast<std::uint64_t>(-Step.Bytes));
      continue;
    }
    EXPECT_EQ(Admission.TakeBudget(static_cast<std::uint64_t>(Step.Bytes)), Step.Fits)
        << "step " << N << ": " << Step.Bytes << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, BodyBudget,
    testing::Values(TBudgetCase{"ExactlyTheBudget", 100, {{100}, {1, false}}},
                    TBudgetCase{"LargerThanTheBudget", 100, {{101, false}, {100}}},
                    TBudgetCase{"RefusedTakesNothing", 100, {{60}, {50, false}, {40}}},
                    TBudgetCase{"ReturnMakesRoom", 100, {{70}, {40, false}, {-30}, {60}}},
                    TBudgetCase{"NoBudget", 0, {{1, false}, {0}}}),
    [](const testing::TestParamInfo<TBudgetCase>& AInfo) { return AInfo.param.Name; });

TEST(ConnectionCapForDescriptors, LeavesRoomForAFilePerConnection) {
  EXPECT_EQ(ConnectionCapForDescriptors(1024), 480u);
  EXPECT_EQ(ConnectionCapForDescriptors(65536), 32736u);
  EXPECT_EQ(ConnectionCapForDescriptors(10), 1u);
}

}  // namespace
}  // namespace QuarnelHost
