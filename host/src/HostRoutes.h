// The routes the host answers itself, before any module's: `GET /health` for load balancers
// and service checks. Pure functions; any thread.
#pragma once

#include <optional>

#include "Dispatch.h"
#include "ErrorAnswer.h"

namespace QuarnelHost {

// The host's own answer when `AIncoming` targets one of its routes, else nullopt. `/health`
// answers 200 {"status":"ok"} while the host serves, 503 {"status":"stopping"} once a stop has
// begun (`AStopping`), and 405 with `Allow: GET` to other methods. The query is ignored.
std::optional<TAnswer> HostRoute(const TIncoming& AIncoming, bool AStopping);

}  // namespace QuarnelHost
