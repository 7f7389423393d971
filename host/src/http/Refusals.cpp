// The refusal table.
#include "http/Refusals.h"

#include <array>

#include "http/ErrorAnswer.h"

namespace QuarnelHost {

namespace {

// What a refused upload is told to wait before it tries again, in seconds.
constexpr int RETRY_AFTER_SECONDS = 10;

using enum TRefusalKind;

// The scheme a request without credentials is told to use.
constexpr std::string_view AUTH_CHALLENGE = "Bearer";

constexpr std::array<TRefusalRow, 16> REFUSALS = {{
    {Malformed, 400, "Bad Request", "malformed"},
    {NotImplemented, 501, "Not Implemented", "malformed"},
    {ExpectationFailed, 417, "Expectation Failed", "malformed"},
    {HeaderTooLarge, 431, "Request Header Fields Too Large", "header_too_large"},
    {BodyTooLarge, 413, "Payload Too Large", "body_too_large"},
    {BodyTooSlow, 408, "Request Timeout", "body_too_slow"},
    {BodyBudget, 503, "Service Unavailable", "body_budget"},
    {InsufficientStorage, 507, "Insufficient Storage", "insufficient_storage"},
    {FormLimit, 413, "Payload Too Large", "form_limit"},
    {Unauthorized, 401, "Unauthorized", "unauthorized"},
    {Forbidden, 403, "Forbidden", "forbidden"},
    {CrossOrigin, 403, "Forbidden", "cross_origin"},
    {Misdirected, 421, "Misdirected Request", "misdirected"},
    {Timeout, 0, "", "timeout"},
    {ConnectionCap, 0, "", "connection_limit"},
    {MetricsCap, 0, "", "metrics_connection_limit"},
}};

// The rows are in the order of the kinds, so a kind is its row's index.
constexpr bool InKindOrder() {
  for (std::size_t I = 0; I < REFUSALS.size(); ++I)
    if (static_cast<std::size_t>(REFUSALS[I].Kind) != I) return false;
  return true;
}
static_assert(InKindOrder());

}  // namespace

const TRefusalRow& RefusalRow(TRefusalKind AKind) {
  return REFUSALS[static_cast<std::size_t>(AKind)];
}

TAnswer RefusalAnswer(const TRefusal& ARefusal) {
  const TRefusalRow& Row = RefusalRow(ARefusal.Kind);
  TAnswer Answer = ErrorAnswer(Row.Status, Row.Error, ARefusal.Description);
  Answer.Refusal = Row.Label;
  if (ARefusal.Kind == BodyBudget)
    Answer.Response->GetHeaders().SetValue("Retry-After", std::to_string(RETRY_AFTER_SECONDS));
  if (ARefusal.Kind == Unauthorized)
    Answer.Response->GetHeaders().SetValue("WWW-Authenticate", std::string(AUTH_CHALLENGE));
  return Answer;
}

}  // namespace QuarnelHost
