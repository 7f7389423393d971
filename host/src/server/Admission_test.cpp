/*
 * Checks the connection caps, the body budget and the descriptor cap through the public interface
 * alone, without opening a socket. Two tables drive most of it: a connection case admits and
 * releases addresses, then compares the text of one refusal, while a budget case plays takes and
 * returns in order, so a step's result depends on the steps before it. Each case builds its own
 * `TAdmission`, so no count carries over to the next. The plain tests at the end cover how one
 * client's connections and bytes are kept together, how the share is rounded and the cap for a
 * descriptor limit.
 */
#include "server/Admission.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace QuarnelHost {
namespace {

using boost::asio::ip::make_address;

// The connections open before a new one from `Asking` is looked at: `Open` admitted in order,
// then `Closed` released.
struct TConnectionCase {
  // Becomes part of the test's name, so it must be unique in its table and hold only letters,
  // digits and underscores.
  const char* Name;
  std::size_t MaxConnections;
  std::size_t MaxPerAddress;
  // Texts for `make_address`, which throws on a malformed one, so a typo fails the case instead of
  // testing another address.
  std::vector<const char*> Open;
  std::vector<const char*> Closed;
  const char* Asking;
  // The whole text is compared, so the count, the form of the address and the prefix length are
  // all checked; nullopt means the connection would be taken.
  std::optional<std::string> Refusal;
  // Last and with a default, so that only the cases about another prefix length need to name it.
  unsigned IPv6Prefix = 64;
};

class ConnectionAdmission : public testing::TestWithParam<TConnectionCase> {};

TEST_P(ConnectionAdmission, RefusesOnlyPastACap) {
  const TConnectionCase& C = GetParam();
  // No body is taken here, so the budget may be 0; the share still has to lie within 1 to 100.
  TAdmission Admission(C.MaxConnections, C.MaxPerAddress, C.IPv6Prefix, 0, 100);
  for (const char* Address : C.Open) Admission.Admit(make_address(Address));
  // Each release must match a connection admitted above from the same client.
  for (const char* Address : C.Closed) Admission.Release(make_address(Address));
  // Asking counts nothing, so the asker is not among those open: with a cap of 2 and two open, it
  // would be the third and is refused.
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

// Takes (positive) and returns (negative) of the body budget for a body from `Address`, each
// with whether it fits.
struct TBudgetStep {
  // The sign tells a take from a return; 0 is a take, and it fits even a budget of 0.
  std::int64_t Bytes;
  // Not looked at for a return, where it is written only to reach `Address`.
  bool Fits = true;
  const char* Address = "127.0.0.1";
};
struct TBudgetCase {
  const char* Name;
  std::uint64_t Budget;
  unsigned Share;  // percent
  std::vector<TBudgetStep> Steps;
};

// The table's tests are listed as Budgets/BodyBudget and the plain ones below as BodyBudget, so a
// filter on BodyBudget.* runs only the plain ones.
class BodyBudget : public testing::TestWithParam<TBudgetCase> {};

TEST_P(BodyBudget, TakesWhatFitsAndNothingElse) {
  const TBudgetCase& C = GetParam();
  // No connection is ever admitted here: the budget is counted apart from the connection caps.
  TAdmission Admission(1, 0, 64, C.Budget, C.Share);
  for (std::size_t N = 0; N < C.Steps.size(); ++N) {
    const TBudgetStep& Step = C.Steps[N];
    const auto Address = make_address(Step.Address);
    if (Step.Bytes < 0) {
      // Must not exceed what earlier steps took for the same client.
      Admission.ReturnBudget(Address, static_cast<std::uint64_t>(-Step.Bytes));
      continue;
    }
    // A refused take must leave the counts as they were: after 60 of 100, a refused 50 still lets
    // exactly 40 in.
    EXPECT_EQ(Admission.TakeBudget(Address, static_cast<std::uint64_t>(Step.Bytes)), Step.Fits)
        << "step " << N << ": " << Step.Bytes << " bytes from " << Step.Address;
  }
}

// At 25 percent of 100, four clients with 25 each use up the budget, and a fifth is refused its
// first byte though its own share is untouched. With a share of 60 and 60 held by another client,
// 41 is within the share but not within the 40 left. Ten percent of 150 must be 15, where dividing
// by 100 first would give 10; yet multiplying INT64_MAX by 100 first would overflow 64 bits, so
// neither plain order of the arithmetic passes both cases.
INSTANTIATE_TEST_SUITE_P(
    Budgets, BodyBudget,
    testing::Values(
        TBudgetCase{"ExactlyTheBudget", 100, 100, {{100}, {1, false}}},
        TBudgetCase{"LargerThanTheBudget", 100, 100, {{101, false}, {100}}},
        TBudgetCase{"RefusedTakesNothing", 100, 100, {{60}, {50, false}, {40}}},
        TBudgetCase{"ReturnMakesRoom", 100, 100, {{70}, {40, false}, {-30}, {60}}},
        TBudgetCase{"NoBudget", 0, 100, {{1, false}, {0}}},
        TBudgetCase{"OneAddressStopsAtItsShare", 100, 25, {{20}, {5}, {1, false}}},
        TBudgetCase{"OtherAddressesTakeTheRest",
                    100,
                    25,
                    {{25},
                     {1, false},
                     {25, true, "127.0.0.2"},
                     {25, true, "::1"},
                     {25, true, "127.0.0.3"},
                     {1, false, "127.0.0.4"}}},
        TBudgetCase{
            "AnIPv6ClientIsItsPrefix",
            100,
            25,
            {{25, true, "2001:db8::1"}, {1, false, "2001:db8::2"}, {25, true, "2001:db8:0:1::1"}}},
        TBudgetCase{"AMappedIPv4AddressIsThatAddress",
                    100,
                    25,
                    {{25, true, "::ffff:127.0.0.1"}, {1, false}, {25, true, "127.0.0.2"}}},
        TBudgetCase{"TheShareReturns", 100, 25, {{25}, {-10}, {10}, {1, false}}},
        TBudgetCase{"AReturnFromOneAddressLeavesAnothersShare",
                    100,
                    25,
                    {{25}, {25, true, "127.0.0.2"}, {-25, true, "127.0.0.2"}, {1, false}}},
        TBudgetCase{
            "TheBudgetBeforeTheShare", 100, 60, {{60, true, "127.0.0.2"}, {41, false}, {40}}},
        TBudgetCase{"ShareOfABudgetNotAHundredfold", 150, 10, {{15}, {1, false}}},
        TBudgetCase{
            "ShareOfTheLargestBudget", INT64_MAX, 100, {{INT64_MAX}, {1, false, "127.0.0.2"}}}),
    [](const testing::TestParamInfo<TBudgetCase>& AInfo) { return AInfo.param.Name; });

// An address's bodies stay counted when its connections close first, and its connections when
// its bodies are given back.
TEST(BodyBudget, AnAddressIsForgottenOnlyWhenItHoldsNothing) {
  const auto Address = make_address("127.0.0.1");
  // One connection per client and a share of 50 bytes, so each kind of holding can be filled by a
  // single call.
  TAdmission Admission(10, 1, 64, 100, 50);
  Admission.Admit(Address);
  // Stops the test on failure, since the steps below return these 50 bytes.
  ASSERT_TRUE(Admission.TakeBudget(Address, 50));
  Admission.Release(Address);
  // Half of the whole budget is still free, so only the remembered share can refuse this byte; had
  // the entry gone with the connection, it would fit.
  EXPECT_FALSE(Admission.TakeBudget(Address, 1));
  // Now the client holds nothing, and the next lines start it again from zero.
  Admission.ReturnBudget(Address, 50);
  Admission.Admit(Address);
  EXPECT_TRUE(Admission.TakeBudget(Address, 50));
  // The other order: the bytes go first while the connection stays open.
  Admission.ReturnBudget(Address, 50);
  // The total cap of 10 is far off, so this text can only come from the connection still counted
  // for this client.
  EXPECT_EQ(Admission.Refusal(Address), "1 connections from 127.0.0.1 are open");
}

TEST(BodyBudget, MostPerClientIsTheShareRoundedDown) {
  // A tenth of 1073741824 is 107374182.4, and the fraction is dropped.
  EXPECT_EQ(TAdmission(1, 0, 64, 1ull << 30, 10).MostPerClient(), 107374182u);
  EXPECT_EQ(TAdmission(1, 0, 64, 1ull << 30, 100).MostPerClient(), 1ull << 30);
  EXPECT_EQ(TAdmission(1, 0, 64, INT64_MAX, 50).MostPerClient(), INT64_MAX / 2);
  // One percent of 99 is less than a byte, so the share is 0.
  EXPECT_EQ(TAdmission(1, 0, 64, 99, 1).MostPerClient(), 0u);
}

TEST(ConnectionCapForDescriptors, LeavesRoomForAFilePerConnection) {
  // Both this and the next value fit 64 descriptors kept back and two for each connection: (1024 -
  // 64) / 2 = 480 and (65536 - 64) / 2 = 32736.
  EXPECT_EQ(ConnectionCapForDescriptors(1024), 480u);
  EXPECT_EQ(ConnectionCapForDescriptors(65536), 32736u);
  // A limit below that reserve still gives one connection, where an unsigned 10 - 64 would wrap to
  // a huge cap.
  EXPECT_EQ(ConnectionCapForDescriptors(10), 1u);
}

}  // namespace
}  // namespace QuarnelHost
