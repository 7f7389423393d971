// One received request as the host hands it on: the raw method and target for routing and the
// log, and the objects lent to the endpoint. The session that reads the request owns it; one
// thread uses it at a time (the session's loop, or the pool thread that runs its endpoint).
#pragma once

#include <string>
#include <utility>

#include "hostapi/ResourceAPI.h"

namespace QuarnelHost {

// One received request: the raw method and target for routing and the log, and the objects
// lent to the endpoint, with headers and body filled in.
struct TIncoming {
  explicit TIncoming(std::string ARemoteAddress) : Context(std::move(ARemoteAddress)) {}
  std::string Method;
  std::string Target;
  Host::TEndpointContext Context;
  Host::TEndpointRequest Request;
};

// The request as the log names it: its method and target, control characters escaped.
std::string Where(const TIncoming& AIncoming);

}  // namespace QuarnelHost
