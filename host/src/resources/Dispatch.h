// The request handler: plain functions from a received request to its answer, apart from any
// socket. Routing (`TListenerRouter`, `RouteRequest`) is cheap and runs on the connection's I/O
// thread; `CallEndpoint` runs the module's code, on the I/O thread or on a pool thread as
// `TCallPlaces` decides. A `TIncoming` is used by one thread at a time; the routers are shared
// read-only.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hostapi/ResourceAPI.h"
#include "http/ErrorAnswer.h"
#include "http/Incoming.h"
#include "resources/Router.h"
#include "rtl/Classes.h"

namespace QuarnelHost {

// Where a request goes: the route to call, or the answer already decided (a host route's, or
// 404, 405 with Allow, 204 with Allow for OPTIONS on a known path or "*", 400 for an undecodable
// path).
struct TRouted {
  const TRoute* Route = nullptr;
  std::optional<TAnswer> Answer;
  std::string_view Label;  // a host route's metric label; empty otherwise
};

class TMetrics;

// The routes of one listener, asked once per request right after its header checks. The main
// listener's are `/health`, then the modules'; the metrics listener's are `/metrics` only.
class TListenerRouter {
 public:
  // The main listener's: `/health` (answering 503 once `ADraining` is set), then `AModules`.
  TListenerRouter(const TRouter& AModules, const std::atomic<bool>& ADraining)
      : FModules(&AModules), FDraining(&ADraining) {}
  // The metrics listener's: `/metrics`, answering the text of `AMetrics`.
  explicit TListenerRouter(const TMetrics& AMetrics) : FMetrics(&AMetrics) {}

  // Where `AIncoming` goes; on a module route, with its parameters bound as `RouteRequest` does,
  // and, for a request with a body, checked by the endpoint's parameter check, whose refusal is
  // then the answer (with the route kept for the metrics), decided before any body byte.
  TRouted Route(TIncoming& AIncoming) const noexcept;
  // Whether this is the main listener's router. The metrics listener's reads no request body:
  // its every answer is known from the head.
  bool Main() const { return FModules != nullptr; }

 private:
  const TRouter* FModules = nullptr;  // null on the metrics listener
  const std::atomic<bool>* FDraining = nullptr;
  const TMetrics* FMetrics = nullptr;
};

// Matches `AIncoming` against `ARouter` (HEAD goes to the GET route of its path); on a match
// binds the route's parameters, segments, resource and base path into `AIncoming.Request`.
TRouted RouteRequest(const TRouter& ARouter, TIncoming& AIncoming) noexcept;

// Calls the endpoint of `ARoute` on a fresh instance of its class (freed when the call returns)
// with the objects of `AIncoming`, the request body rewound to its first byte, and a new
// response. The answer is that response with the endpoint's status (200 when it set none) and,
// for a body that is a regular file, the file's facts; or the error answer for what the call
// threw. A request that would change its target and carries If-Match, If-None-Match or
// If-Unmodified-Since has them evaluated first, against what the GET endpoint of its path
// answers (see `ChangePreconditionsHold`): when they do not hold, the answer is 412 and the
// endpoint is not called. Nothing orders that look against another request's change. What the
// call saved is durable before it returns: the directories of its saves are synced through
// `ASyncs`, shared with the calls running beside it, or by the call itself when `ASyncs` is
// null.
TAnswer CallEndpoint(const TRoute& ARoute, TIncoming& AIncoming,
                     rtl::TDirectorySyncGroup* ASyncs = nullptr) noexcept;

// Whether the file `AAnswer` sends lies on a file system whose calls may hang: anything but a
// local disk or memory file system (a network mount, a user-space one, a cluster volume), and
// a file whose file system cannot be told. False for an answer without a file.
bool FileMayStall(const TAnswer& AAnswer);

// Where each route's endpoint is called: right on the connection's event loop, with no thread
// hop, or on the save pool, where waiting stalls no other connection. Only GET endpoints (HEAD
// runs them too) may run on the loop, and only while their calls prove quick on a store that
// cannot hang, as a file server opens and looks at a file on its loop: a route starts on the
// pool and earns the loop with `AEarnCalls` pool calls in a row each quicker than `AQuick` and
// each answering a file on a local file system (an answer without a file neither counts nor
// breaks the row); one call on the loop that takes longer than `ASlow` sends it back to the
// pool to earn it again, and so does a pool call whose file may stall. A store on a mount that
// may hang thus never has its calls on a loop, and a local disk that is slow stalls a loop for
// one call. Every other method may change the store and wait for the disk to sync, so it
// always runs on the pool. Any thread may use it; the routes are the router's, which must
// outlive it.
class TCallPlaces {
 public:
  using TDuration = std::chrono::steady_clock::duration;
  explicit TCallPlaces(const TRouter& ARouter, unsigned AEarnCalls = 32,
                       TDuration AQuick = std::chrono::microseconds(500),
                       TDuration ASlow = std::chrono::milliseconds(5));

  // Whether the next call of `ARoute` runs on the event loop.
  bool OnLoop(const TRoute& ARoute) const;
  // Records that a call of `ARoute` on the loop took `ATook`.
  void RecordOnLoop(const TRoute& ARoute, TDuration ATook);
  // Records that a call of `ARoute` on the pool took `ATook` and answered `AAnswer`, and marks
  // the answer's file when it may stall (`FileMayStall`).
  void RecordOnPool(const TRoute& ARoute, TDuration ATook, TAnswer& AAnswer);

  // Calls the endpoint of `ARoute` (`CallEndpoint`) on the event loop when its calls run there,
  // recorded: its answer, or none when it is to be called on the pool instead, because its calls
  // do not run on the loop or because this one would have waited.
  std::optional<TAnswer> CallOnLoop(const TRoute& ARoute, TIncoming& AIncoming,
                                    rtl::TDirectorySyncGroup* ASyncs);
  // Calls it on a thread that may wait, recorded.
  TAnswer CallOnPool(const TRoute& ARoute, TIncoming& AIncoming, rtl::TDirectorySyncGroup* ASyncs);

 private:
  struct TPlace {
    bool MayRunOnLoop = false;
    std::atomic<bool> OnLoop{false};
    std::atomic<unsigned> QuickCalls{0};
  };
  TPlace& PlaceOf(const TRoute& ARoute) const;

  const TRouter& FRouter;
  const unsigned FEarnCalls;
  const TDuration FQuick;
  const TDuration FSlow;
  std::unique_ptr<TPlace[]> FPlaces;  // one per route of the router, in its order
};

}  // namespace QuarnelHost
