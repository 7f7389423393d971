// One request under way on a connection.
#include "server/Exchange.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <ctime>
#include <exception>
#include <new>
#include <string_view>

#include "http/ErrorAnswer.h"
#include "http/RequestChecks.h"
#include "http/WriteAuth.h"
#include "telemetry/LogText.h"

namespace QuarnelHost {

namespace http = boost::beast::http;

// One read's worth is the largest header plus the read buffer. The parser starts with the
// server-wide body limit, which `Gate` may lower later; its header limit is a 32-bit number, so
// `MaxHeader` has to fit in that.
TExchange::TExchange(TIncoming& AIncoming, const boost::asio::ip::address& AAddress,
                     TAdmission& AAdmission, const TServerLimits& ALimits, TMetrics* AMetrics)
    : Incoming(AIncoming),
      Hold(AAdmission, AAddress, ALimits.MaxHeader + ALimits.ReadBuffer),
      InFlight(AMetrics) {
  Parser.header_limit(static_cast<std::uint32_t>(ALimits.MaxHeader));
  Parser.body_limit(ALimits.MaxBody);
}

// The record is filled before the parser's error is looked at, so a refused request still has a
// head for `Record` to log. `Version` is taken over only once the header has passed, so a refusal
// here goes out with the default 11.
std::optional<TRefusal> TExchange::ReadHead(const boost::beast::error_code& AError,
                                            boost::beast::flat_buffer& ABuffer, std::size_t AUsed,
                                            const TServerLimits& ALimits) {
  ReadRequest(Parser.get(), Parser, {static_cast<const char*>(ABuffer.data().data()), AUsed},
              ALimits.MaxHeaderFields, Incoming);
  // Only after `ReadRequest`, which reads the header text from this buffer. What stays behind is
  // the start of the body, which `StartBody` picks up.
  ABuffer.consume(AUsed);
  if (AError) return ParseRefusal(AError, TReading::Header, {}, ABuffer.max_size(), ALimits);
  if (auto Refusal = HeaderRefusal(Incoming.Head, ALimits)) return Refusal;
  Version = Incoming.Head.Version;
  Incoming.Request.GetBody().SetFormLimits(ALimits.Form);
  Incoming.Context.SetPhotoRules(ALimits.Photo);
  return std::nullopt;
}

// Needs `Routed` to be decided already. A request without a route has no store, so it is gated
// without a free space check.
TGate TExchange::Gate(const TGatePolicy& APolicy, bool AMainListener, const TFreeSpaces& AStores,
                      const TServerLimits& ALimits, const TMetrics* AMetrics) {
  TGate Gate =
      GateRequest(APolicy, Incoming.Head, Routed, AMainListener,
                  Routed.Route ? AStores.Of(*Routed.Route) : nullptr, Hold, std::time(nullptr));
  if (Gate.OnRoute) NoteRoute(AMetrics);
  SignedMax = Gate.BodyLimit;
  // A signed URL can only tighten the limit: with a `MaxBody` of 100 MB, a signed 10 MB becomes
  // the limit, while a signed 200 MB leaves it at 100. This has to happen before the body is read.
  if (SignedMax && *SignedMax < ALimits.MaxBody) Parser.body_limit(*SignedMax);
  return Gate;
}

std::optional<TAnswer> TExchange::StartBody(boost::beast::flat_buffer& ABuffer,
                                            const TServerLimits& ALimits) {
  rtl::TMemoryStream& Body = Incoming.Request.GetBody().GetStream();
  if (Incoming.Head.Chunked) {
    Parser.get().body().Stream = &Body;
    return std::nullopt;
  }
  // A size the stream cannot take is as final as one over the limit.
  try {
    // Lack of memory is caught ahead of the catch-all so that it is answered as a body that is too
    // large, not as a failure of the server.
    Body.SetSize(static_cast<std::int64_t>(Incoming.Head.Length));
  } catch (const std::bad_alloc&) {
    return RefusalAnswer(OverMaxBody(ALimits));
  } catch (...) {
    return AnswerForException(std::current_exception(), Where(Incoming));
  }
  BodyLength = Incoming.Head.Length;
  // Bytes that came with the header go first; the rest is read straight into place.
  BodyOffset = std::min<std::uint64_t>(ABuffer.size(), BodyLength);
  // Must come before the copy, which writes through `Memory()` up to `BodyOffset`.
  Body.PrepareWrite(static_cast<std::int64_t>(BodyOffset));
  boost::asio::buffer_copy(boost::asio::buffer(Body.Memory(), BodyOffset), ABuffer.data());
  // Never more than the body's own length: with 1300 bytes in the buffer and a length of 1000,
  // 1000 are taken and 300 stay.
  ABuffer.consume(BodyOffset);
  return std::nullopt;
}

std::optional<TAnswer> TExchange::ChunksFailed(const boost::beast::error_code& AError,
                                               const boost::beast::flat_buffer& ABuffer,
                                               const TServerLimits& ALimits) {
  // An exception kept by the body's stream comes first, as it tells the cause better than the
  // parser's error code.
  if (auto Failure = Parser.get().body().Failure)
    return AnswerForException(Failure, Where(Incoming));
  // The same test as in `Gate`: when the signed max had replaced the parser's limit, the answer
  // must name that number and not `MaxBody`.
  if (AError == http::error::body_limit && SignedMax && *SignedMax < ALimits.MaxBody)
    return RefusalAnswer(TRefusal{TRefusalKind::BodyTooLarge, OverMaxDescription(*SignedMax)});
  const std::string_view Pending(static_cast<const char*>(ABuffer.data().data()), ABuffer.size());
  auto Refusal = ParseRefusal(AError, TReading::Chunks, Pending, ABuffer.max_size(), ALimits);
  if (!Refusal) return std::nullopt;
  return RefusalAnswer(*Refusal);
}

void TExchange::NoteRoute(const TMetrics* AMetrics) {
  if (AMetrics) RouteLabel = Routed.Route ? Routed.Route->PathText() : std::string(Routed.Label);
}

// `Answer` must be set, here and in `Record`: both read it without a check.
void TExchange::Plan(const TAnswerPolicy& APolicy, bool AKeepAlive, const std::string& ARemote,
                     TWirePlan& APlan, std::string& AHead) {
  PlanAnswer(*Answer, Incoming.Head, APolicy, std::time(nullptr), APlan);
  for (const std::string& Name : APlan.Dropped)
    spdlog::warn("{}: dropped an answer header field that may not be sent: {}", ARemote,
                 EscapeForLog(Name));
  WriteHead(APlan, Version, AKeepAlive, AHead);
}

void TExchange::Record(TLogBatch* ABatch, const TLogBatch::TLoop& ALoop, TMetrics* AMetrics,
                       const std::string& ARemote) {
  const TRequestHead& Head = Incoming.Head;
  // The duration comes from the steady clock, so setting the system's time does not bend it; the
  // log line's time of day is `StartTime`.
  const TClock::duration Took = TClock::now() - Start;
  if (ABatch)
    ABatch->Add(ALoop, {ARemote, Head.Method, Head.LoggedTarget(), Version, Answer->Status, Bytes,
                        Head.Referer, Head.Agent, StartTime, Took});
  if (!AMetrics) return;
  AMetrics->RequestDone(RouteLabel, Head.Method, Answer->Status,
                        std::chrono::duration<double>(Took).count(), BodyHeld(), Bytes);
  if (!Answer->Refusal.empty()) AMetrics->Refused(Answer->Refusal);
}

}  // namespace QuarnelHost
