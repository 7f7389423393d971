// The routes the host answers itself: `GET /health` for load balancers and service checks,
// before any module's, and `GET /metrics`, the metrics listener's only route. Pure functions;
// any thread.
#pragma once

#include <optional>
#include <string_view>

#include "http/Answer.h"
#include "http/Incoming.h"

namespace QuarnelHost {

class TMetrics;

// The paths of the host's routes, which are their metric labels too.
inline constexpr std::string_view HEALTH_PATH = "/health";
inline constexpr std::string_view METRICS_PATH = "/metrics";

// The host's own answer when `AIncoming` targets one of its routes, else nullopt. `/health`
// answers GET and HEAD with 200 {"status":"ok"} while the host serves, 503 {"status":"stopping"}
// once a stop has begun (`AStopping`); OPTIONS with 204 and Allow; other methods with 405 and
// `Allow: GET, HEAD, OPTIONS`. The query is ignored.
std::optional<TAnswer> HostRoute(const TIncoming& AIncoming, bool AStopping);

// The metrics listener's answer: GET /metrics gives `AMetrics.Text()`; any other path 404, any
// other method on /metrics 405, a request with a body 413 (the listener reads none).
TAnswer MetricsAnswer(const TIncoming& AIncoming, const TMetrics& AMetrics);

}  // namespace QuarnelHost
