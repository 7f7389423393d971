// The routes the host answers itself, before any module's: `GET /health` for load balancers
// and service checks. Pure functions; any thread.
#pragma once

#include <optional>

#include "Dispatch.h"
#include "ErrorAnswer.h"

namespace QuarnelHost {

// The host's own answer when `AIncoming` targets one of its routes, else nullopt. `/health`
// answers GET and HEAD with 200 {"status":"ok"} while the host serves, 503 {"status":"stopping"}
// once a stop has begun (`AStopping`); OPTIONS with 204 and Allow; other methods with 405 and
// `Allow: GET, HEAD, OPTIONS`. The query is ignored.
std::optional<TAnswer> HostRoute(const TIncoming& AIncoming, bool AStopping);

}  // namespace QuarnelHost
