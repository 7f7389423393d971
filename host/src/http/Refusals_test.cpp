#include "http/Refusals.h"

#include <gtest/gtest.h>

#include "http/ErrorAnswer.h"
#include "rtl/SysUtils.h"

namespace QuarnelHost {
namespace {

TEST(RefusalAnswer, AnswersItsRowAndCarriesItsLabel) {
  using enum TRefusalKind;
  const struct {
    TRefusalKind Kind;
    int Status;
    std::string_view Label;
  } CASES[] = {
      {Malformed, 400, "malformed"},
      {NotImplemented, 501, "malformed"},
      {ExpectationFailed, 417, "malformed"},
      {HeaderTooLarge, 431, "header_too_large"},
      {BodyTooLarge, 413, "body_too_large"},
      {BodyTooSlow, 408, "body_too_slow"},
      {BodyBudget, 503, "body_budget"},
      {FormLimit, 413, "form_limit"},
      {InsufficientStorage, 507, "insufficient_storage"},
      {Unauthorized, 401, "unauthorized"},
      {Forbidden, 403, "forbidden"},
      {CrossOrigin, 403, "cross_origin"},
      {Misdirected, 421, "misdirected"},
  };
  for (const auto& C : CASES) {
    const TAnswer Answer = RefusalAnswer({C.Kind, "the reason"});
    EXPECT_EQ(Answer.Status, C.Status) << C.Label;
    EXPECT_EQ(Answer.Refusal, C.Label);
    EXPECT_EQ(Answer.Response->GetBody().GetJSON().at("description"), "the reason") << C.Label;
    EXPECT_EQ(Answer.Response->GetHeaders().GetValue("Retry-After").empty(), C.Kind != BodyBudget)
        << C.Label;
    EXPECT_EQ(Answer.Response->GetHeaders().GetValue("WWW-Authenticate"),
              C.Kind == Unauthorized ? "Bearer" : "")
        << C.Label;
  }
  EXPECT_EQ(RefusalRow(Timeout).Label, "timeout");
  EXPECT_EQ(RefusalRow(ConnectionCap).Label, "connection_limit");
  EXPECT_EQ(RefusalRow(MetricsCap).Label, "metrics_connection_limit");
}

TEST(RefusalAnswer, OnlyAFormLimitOfAnEndpointIsARefusal) {
  auto Thrown = [](auto AError) {
    return AnswerForException(std::make_exception_ptr(AError), "GET /x");
  };
  EXPECT_EQ(Thrown(rtl::ELimitExceeded("too many parts")).Refusal, "form_limit");
  EXPECT_EQ(Thrown(rtl::EMalformedInput("bad form")).Refusal, "");
  EXPECT_EQ(ErrorAnswer(404, "Not Found", "nothing here").Refusal, "");
}

}  // namespace
}  // namespace QuarnelHost
