// The host's own routes.
#include "http/HostRoutes.h"

#include <string_view>

#include "http/ErrorAnswer.h"
#include "http/Refusals.h"
#include "telemetry/Metrics.h"

namespace QuarnelHost {

std::optional<TAnswer> HostRoute(const TIncoming& AIncoming, bool AStopping) {
  std::string_view Path = AIncoming.Head.Target;
  // Without a query, find gives npos and substr keeps the whole target. "/health?x=1" is cut to
  // "/health", while "/health/" stays as it is and gets nullopt.
  Path = Path.substr(0, Path.find('?'));
  if (Path != HEALTH_PATH) return std::nullopt;
  constexpr const char* ALLOW = "GET, HEAD, OPTIONS";
  if (AIncoming.Head.Method == "OPTIONS") {
    TAnswer Answer;
    Answer.Status = 204;
    Answer.Response->GetHeaders().SetValue("Allow", ALLOW);
    return Answer;
  }
  // Methods are compared with their case, so "get" ends here with 405.
  if (AIncoming.Head.Method != "GET" && AIncoming.Head.Method != "HEAD") {
    TAnswer Answer = ErrorAnswer(405, "Method Not Allowed",
                                 "/health answers GET and HEAD only, not " + AIncoming.Head.Method);
    Answer.Response->GetHeaders().SetValue("Allow", ALLOW);
    return Answer;
  }
  // HEAD gets the same answer as GET, body included.
  TAnswer Answer;
  Answer.Status = AStopping ? 503 : 200;
  Answer.Response->GetBody().SetValue({{"status", AStopping ? "stopping" : "ok"}});
  // A stored "ok" could be replayed after a stop has begun and hide the 503.
  Answer.Response->GetHeaders().SetValue("Cache-Control", "no-store");
  return Answer;
}

TAnswer MetricsAnswer(const TIncoming& AIncoming, const TMetrics& AMetrics) {
  std::string_view Path = AIncoming.Head.Target;
  Path = Path.substr(0, Path.find('?'));
  if (Path != METRICS_PATH)
    return ErrorAnswer(404, "Not found", "the metrics listener serves /metrics only");
  // HEAD is refused here, unlike on /health.
  if (AIncoming.Head.Method != "GET") {
    TAnswer Answer = ErrorAnswer(405, "Method Not Allowed", "/metrics answers GET only");
    Answer.Response->GetHeaders().SetValue("Allow", "GET");
    return Answer;
  }
  // A chunked body states no length up front, so it is refused even if it would prove empty. The
  // method is checked first: a POST with a body gets 405, not 413.
  if (AIncoming.Head.Chunked || AIncoming.Head.Length > 0)
    return RefusalAnswer(
        {TRefusalKind::BodyTooLarge, "the metrics listener reads no request body"});
  TAnswer Answer;
  Answer.Response->GetBody().SetBytes(AMetrics.Text(), "text/plain; version=0.0.4; charset=utf-8");
  Answer.Response->GetHeaders().SetValue("Cache-Control", "no-store");
  return Answer;
}

}  // namespace QuarnelHost
