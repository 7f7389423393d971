// The request handler: plain functions from a received request to its answer, apart from any
// socket. `RouteRequest` is cheap and runs on the connection's I/O thread; `CallEndpoint` runs
// the module's code and belongs on a worker thread. A `TIncoming` is used by one thread at a
// time; the router is shared read-only.
#pragma once

#include <optional>
#include <string>

#include "ErrorAnswer.h"
#include "Router.h"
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

// Where a request goes: the route to call, or the answer already decided (404, 405 with
// Allow, 204 with Allow for OPTIONS on a known path or "*", 400 for an undecodable path).
struct TRouted {
  const TRoute* Route = nullptr;
  std::optional<TAnswer> Answer;
};

// The request as the log names it: its method and target, control characters escaped.
std::string Where(const TIncoming& AIncoming);

// Matches `AIncoming` against `ARouter` (HEAD goes to the GET route of its path); on a match
// binds the route's parameters, segments, resource and base path into `AIncoming.Request`.
TRouted RouteRequest(const TRouter& ARouter, TIncoming& AIncoming) noexcept;

// Calls the endpoint of `ARoute` on a fresh instance of its class (freed when the call returns)
// with the objects of `AIncoming`, the request body rewound to its first byte, and a new
// response. The answer is that response with the endpoint's status (200 when it set none) and,
// for a body that is a regular file, the file's facts; or the error answer for what the call
// threw.
TAnswer CallEndpoint(const TRoute& ARoute, TIncoming& AIncoming) noexcept;

}  // namespace QuarnelHost
