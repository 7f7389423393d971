// One request under way on a connection, from its first header byte to the end of its answer:
// the parser, where it goes, what its body holds of the budget, its answer, and what the access
// log and the metrics count of it, with the request record and what is lent to the endpoint in
// the session's `TIncoming`. The session holds one in place per request and drops it whole once
// the answer is out; one thread uses it at a time, as its `TIncoming` (the session's loop, or
// the pool thread that runs its endpoint).
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "http/Answer.h"
#include "http/Incoming.h"
#include "http/Refusals.h"
#include "resources/Dispatch.h"
#include "server/BudgetHold.h"
#include "server/FreeSpace.h"
#include "server/HttpServer.h"
#include "server/LogBatch.h"
#include "server/RequestGate.h"
#include "server/StreamBody.h"
#include "telemetry/Metrics.h"

namespace QuarnelHost {

struct TExchange {
  using TClock = std::chrono::steady_clock;

  // A request read into `AIncoming` (empty; the session's, which outlives the exchange) from
  // `AAddress`, whose bodies take from `AAdmission`'s budget, whose header begins to arrive now,
  // parsed within `ALimits`; `AMetrics` counts its body in flight, when set.
  TExchange(TIncoming& AIncoming, const boost::asio::ip::address& AAddress, TAdmission& AAdmission,
            const TServerLimits& ALimits, TMetrics* AMetrics);

  // Reads the request record from the header block, the first `AUsed` bytes of `ABuffer`, that
  // the parser is done with (`AError` being what it found), and lets go of the block: the
  // refusal of a header that does not parse or breaks a rule, else none, with the form and
  // photo rules lent to the endpoint.
  std::optional<TRefusal> ReadHead(const boost::beast::error_code& AError,
                                   boost::beast::flat_buffer& ABuffer, std::size_t AUsed,
                                   const TServerLimits& ALimits);
  // The checks between the route and the body (`GateRequest`, `AStores` being the free space of
  // the routes' stores), with what they decide kept: the route counted (for `AMetrics`, when
  // they count) and a signed URL's max as the body limit.
  TGate Gate(const TGatePolicy& APolicy, bool AMainListener, const TFreeSpaces& AStores,
             const TServerLimits& ALimits, const TMetrics* AMetrics);
  // Readies the body's stream for a body that is to be read: a chunked one is appended to it, a
  // sized one takes its announced length (memory only as the bytes arrive) and the bytes of
  // `ABuffer` that came with the header. The answer when the stream cannot take that size (413
  // when memory is short), else none.
  std::optional<TAnswer> StartBody(boost::beast::flat_buffer& ABuffer,
                                   const TServerLimits& ALimits);
  // What the body's stream holds so far.
  std::uint64_t BodyHeld() {
    return static_cast<std::uint64_t>(Incoming.Request.GetBody().GetStream().GetSize());
  }
  // The answer to a chunked body whose read failed with `AError`, `ABuffer` holding the input
  // not yet decoded, or none when the connection just closes.
  std::optional<TAnswer> ChunksFailed(const boost::beast::error_code& AError,
                                      const boost::beast::flat_buffer& ABuffer,
                                      const TServerLimits& ALimits);
  // The request counts on the route it was routed to (for `AMetrics`, when they count).
  void NoteRoute(const TMetrics* AMetrics);
  // Plans the answer (`PlanAnswer`, each field it drops logged as `ARemote`'s) into `APlan` and
  // writes its header block into `AHead`; both keep their memory from one answer to the next.
  void Plan(const TAnswerPolicy& APolicy, bool AKeepAlive, const std::string& ARemote,
            TWirePlan& APlan, std::string& AHead);
  // The answer is out: its access line goes to `ABatch` (null without an access log) and the
  // request is counted in `AMetrics` (when set).
  void Record(TLogBatch* ABatch, const TLogBatch::TLoop& ALoop, TMetrics* AMetrics,
              const std::string& ARemote);

  boost::beast::http::request_parser<TStreamBody> Parser;
  TIncoming& Incoming;
  TRouted Routed;                          // where it goes, decided right after its header
  std::optional<std::uint64_t> SignedMax;  // the body its signed URL allows, when it says
  std::string RouteLabel;                  // for the metrics: the route template, or empty
  std::size_t HeaderParsed = 0;  // of the header block, the bytes the parser has taken so far
  std::uint64_t BodyOffset = 0;  // of a body read in place: what has arrived
  std::uint64_t BodyLength = 0;
  TBudgetHold Hold;        // of the body budget
  TBodyInFlight InFlight;  // the body, in the metrics
  unsigned Version = 11;   // of the answer's status line; the host's refusals answer in its own
  std::optional<TAnswer> Answer;  // goes first, closing an answer's file
  std::uint64_t Bytes = 0;        // of the answer's body, sent
  const TClock::time_point Start = TClock::now();
  const std::chrono::system_clock::time_point StartTime = std::chrono::system_clock::now();
};

}  // namespace QuarnelHost
