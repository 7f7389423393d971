// The HTTP/1.1 server on Boost.Beast and Boost.Asio. Beast parses request headers (and
// chunked bodies); the answer's header block, the session loop, the limits and the timeouts
// are the host's own. Each I/O thread runs an event loop of its own, and a connection
// lives on one loop for its whole life, so a session's handlers never meet on two threads and
// need no strand. A GET endpoint whose calls prove quick (opening a file, looking at it) runs
// right on the loop; every other call may wait on the disk (a save syncs) and runs on the save
// pool, a pool sized for waiting, which posts its answer back to the session's loop.
#include "server/HttpServer.h"

#include <spdlog/spdlog.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/AnswerPlan.h"
#include "http/HostRoutes.h"
#include "http/RequestChecks.h"
#include "resources/Dispatch.h"
#include "rtl/SysUtils.h"
#include "server/Admission.h"
#include "server/LogBatch.h"
#include "server/StreamBody.h"
#include "telemetry/AccessLog.h"
#include "telemetry/LogText.h"
#include "telemetry/Metrics.h"
#include "telemetry/Notify.h"
#include "telemetry/ThrottledWarning.h"

namespace QuarnelHost {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using TClock = std::chrono::steady_clock;
// A connection's socket and timer name their loop's executor itself rather than a type-erased
// one, so no handler pays for the erasure.
using TLoop = asio::io_context::executor_type;
using TSocket = tcp::socket::rebind_executor<TLoop>::other;
using TTimer = asio::basic_waitable_timer<TClock, asio::wait_traits<TClock>, TLoop>;

// Largest block read from a stream that is not a file, and largest share of a file sent before
// the session lets other work on its thread run.
constexpr std::size_t STREAM_BLOCK = 64 * 1024;
constexpr std::int64_t SENDFILE_TURN = 4 * 1024 * 1024;
// What a refused upload is told to wait before it tries again.
constexpr int RETRY_AFTER_SECONDS = 10;

using TParser = http::request_parser<TStreamBody>;

bool IsHttpError(const beast::error_code& AError) {
  return AError.category() == http::make_error_code(http::error::bad_method).category();
}

std::string EndpointText(const tcp::endpoint& AEndpoint) {
  std::string Address = AEndpoint.address().to_string();
  if (AEndpoint.address().is_v6()) Address = "[" + Address + "]";
  return Address + ":" + std::to_string(AEndpoint.port());
}

class TSession;

// What every session shares: the configuration, the routes, the save pool, admission, and the
// registry of open sessions that the shutdown walks.
struct TShared {
  TShared(const TServerConfig& AConfig, const TRouter& ARouter)
      : Limits(AConfig.Limits),
        Answers(AConfig.Answers),
        Router(ARouter),
        Places(ARouter),
        SavePool(AConfig.SaveThreads),
        DirectorySyncs(AConfig.DirectorySyncs),
        Metrics(AConfig.Metrics),
        Admission(AConfig.Limits.MaxConnections, AConfig.Limits.MaxConnectionsPerAddress,
                  AConfig.Limits.BodyBudget) {}

  const TServerLimits Limits;
  const TAnswerPolicy Answers;
  const TRouter& Router;
  TCallPlaces Places;
  asio::thread_pool SavePool;
  std::atomic<bool> Stopping{false};
  std::atomic<bool> Draining{false};  // a stop has begun: /health answers 503
  rtl::TDirectorySyncGroup* const DirectorySyncs;
  TMetrics* const Metrics;
  // One access-line batch per event loop when there is an access log; the loops are gone when
  // these are written out.
  std::unordered_map<const asio::execution_context*, TLogBatch> LogBatches;

  ~TShared() {
    for (auto& [Loop, Batch] : LogBatches) Batch.Flush();
  }

  // The batch of `ALoop`, or null without an access log.
  TLogBatch* LogBatchOf(const asio::execution_context& ALoop) {
    auto Found = LogBatches.find(&ALoop);
    return Found == LogBatches.end() ? nullptr : &Found->second;
  }

  TAdmission Admission;
  std::mutex Lock;  // of the registry
  std::unordered_map<const TSession*, std::weak_ptr<TSession>> Sessions;
};

// One connection: reads requests one after the other, answers each, and closes on error,
// timeout, "Connection: close" or shutdown. Every handler runs on the session's event loop and
// holds the session alive through `shared_from_this`.
class TSession : public std::enable_shared_from_this<TSession> {
 public:
  // A session of the metrics listener (`AMetricsListener`) answers GET /metrics only and is
  // not counted in the metrics.
  TSession(TSocket ASocket, asio::ip::address AAddress, TShared& AShared,
           bool AMetricsListener = false)
      : FSocket(std::move(ASocket)),
        FTimer(FSocket.get_executor()),
        FShared(AShared),
        FAddress(AAddress),
        FMetricsListener(AMetricsListener),
        FMetrics(AMetricsListener ? nullptr : AShared.Metrics),
        FBodyInFlight(FMetrics),
        FLogBatch(AShared.LogBatchOf(FSocket.get_executor().context())),
        FBuffer(FShared.Limits.MaxHeader + FShared.Limits.ReadBuffer) {
    FBuffer.reserve(FShared.Limits.ReadBuffer);
    if (FMetrics) FMetrics->ConnectionOpened();
  }

  ~TSession() {
    ReturnBudget();
    if (FMetrics) FMetrics->ConnectionClosed();
    FShared.Admission.Release(FAddress);
    std::lock_guard Guard(FShared.Lock);
    FShared.Sessions.erase(this);
  }

  // Enters the session in the registry, on the accept strand, so the connection cap counts it
  // before its loop starts it.
  void Register() {
    FShared.Admission.Admit(FAddress);
    std::lock_guard Guard(FShared.Lock);
    FShared.Sessions.emplace(this, weak_from_this());
  }

  // Runs on the session's loop.
  void Start() {
    beast::error_code Ignored;
    FSocket.set_option(tcp::no_delay(true), Ignored);
    FSocket.non_blocking(true, Ignored);
    auto Remote = FSocket.remote_endpoint(Ignored);
    FRemote = Ignored ? "-" : EndpointText(Remote);
    ReadHeader();
  }

  TLoop GetExecutor() { return FSocket.get_executor(); }

  // The server is stopping: a connection that is between requests or still receiving a
  // header closes now; one receiving a body has until the stop deadline to finish it; one
  // with a request under way closes after answering it.
  void Stop() {
    if (FPhase == TPhase::WaitingForRequest || FPhase == TPhase::ReadingHeader) return Close();
    FStopAt = TClock::now() + FShared.Limits.StopDeadline;
    if (FPhase == TPhase::ReadingBody) ArmBody();
  }

 private:
  enum class TPhase { WaitingForRequest, ReadingHeader, ReadingBody, Answering, Closing, Closed };

  // --- timeouts: one timer per session, re-armed before every wait on the client ---
  // The timer runs lazily: a deadline later than the pending wait's only moves `FDeadline`, and
  // the wait, when it fires before the deadline, waits again for what is left. Moving the
  // deadline on every request then costs no timer operation.

  void Arm(TClock::duration ATimeout) { ArmAt(TClock::now() + ATimeout); }

  void ArmAt(TClock::time_point ADeadline) {
    FDeadline = ADeadline;
    if (FTimerWaiting && FTimer.expiry() <= ADeadline) return;
    FTimer.expires_at(ADeadline);  // a later pending wait ends as aborted
    FTimerWaiting = true;
    FTimer.async_wait(beast::bind_front_handler(&TSession::OnTimer, shared_from_this()));
  }

  void Disarm() { FDeadline = TClock::time_point::max(); }

  void OnTimer(beast::error_code AError) {
    // Aborted: replaced by an earlier wait, or the session closed. An expiry in the future: a
    // newer wait is pending, and this one fired before it was set.
    const auto Now = TClock::now();
    if (AError || FTimer.expiry() > Now || FPhase == TPhase::Closed) return;
    FTimerWaiting = false;
    if (FDeadline > Now) {
      if (FDeadline != TClock::time_point::max()) ArmAt(FDeadline);
      return;
    }
    if (FPhase == TPhase::ReadingBody && Now < FStopAt && Now < FIdleAt) {
      if (Now >= FWindowEnd && !CheckRate(Now)) return;
      return ArmBody();
    }
    if (FPhase == TPhase::ReadingBody && Now >= FStopAt)
      spdlog::info("{}: closed at the stop deadline while its body was still arriving", FRemote);
    spdlog::debug("{}: timed out", FRemote);
    if (FMetrics && (FPhase == TPhase::ReadingHeader || FPhase == TPhase::ReadingBody))
      FMetrics->Refused("timeout");
    Close();
  }

  // While a body arrives: the timer fires at the first of the idle timeout (restarted by every
  // read), the end of the rate window and the stop deadline.
  void ArmBody() { ArmAt(std::min({FIdleAt, FWindowEnd, FStopAt})); }

  // A body read completed: restarts the idle timeout and counts the bytes for the rate.
  void BodyArrived(std::size_t ACount) {
    FBodyBytes += ACount;
    FIdleAt = TClock::now() + FShared.Limits.BodyIdle;
  }

  void StartBody() {
    const auto Now = TClock::now();
    FBodyBytes = 0;
    FWindowBytes = 0;
    FIdleAt = Now + FShared.Limits.BodyIdle;
    FWindowEnd = FShared.Limits.MinBodyRate == 0 ? TClock::time_point::max()
                                                 : Now + FShared.Limits.BodyRateWindow;
  }

  // At the end of a rate window: a body that came slower than the minimum rate over the window
  // is answered 408 and the connection closed; false then. Otherwise the next window starts.
  bool CheckRate(TClock::time_point ANow) {
    const std::uint64_t Window = static_cast<std::uint64_t>(FShared.Limits.BodyRateWindow.count());
    if (FBodyBytes - FWindowBytes < FShared.Limits.MinBodyRate * Window) {
      beast::error_code Ignored;
      FSocket.cancel(Ignored);  // the pending read ends; its handler sees the new phase
      HostError(408, "Request Timeout",
                "the request body arrived slower than " +
                    std::to_string(FShared.Limits.MinBodyRate) + " bytes a second over " +
                    std::to_string(Window) + " s");
      return false;
    }
    FWindowBytes = FBodyBytes;
    FWindowEnd = ANow + FShared.Limits.BodyRateWindow;
    return true;
  }

  void Close() {
    beast::error_code Ignored;
    FSocket.shutdown(tcp::socket::shutdown_both, Ignored);
    FSocket.close(Ignored);
    Disarm();
    FTimer.cancel();  // the wait holds the session
    FTimerWaiting = false;
    FPhase = TPhase::Closed;
  }

  // --- reading a request ---

  void WaitForRequest() {
    FPhase = TPhase::WaitingForRequest;
    if (FBuffer.size() > 0) return ReadHeader();  // the client sent its next request already
    Arm(FShared.Limits.KeepAliveIdle);
    // A read rather than a wait for readability: the next request's first bytes land in the
    // buffer at once, without another turn of the loop.
    FSocket.async_read_some(
        FBuffer.prepare(FShared.Limits.ReadBuffer),
        [Self = shared_from_this()](beast::error_code AError, std::size_t ACount) {
          if (AError || Self->FPhase != TPhase::WaitingForRequest) return Self->Close();
          Self->FBuffer.commit(ACount);
          Self->ReadHeader();
        });
  }

  void ReadHeader() {
    if (FShared.Stopping) return Close();
    FPhase = TPhase::ReadingHeader;
    FParser.emplace();
    FParser->header_limit(FShared.Limits.MaxHeader);
    FParser->body_limit(FShared.Limits.MaxBody);
    FStart = TClock::now();
    FStartTime = std::chrono::system_clock::now();
    ArmAt(FStart + FShared.Limits.HeaderDeadline);  // for the whole header block, not per read
    ParseHeader();
  }

  // Gives the parser what the buffer holds and reads more until the header block is complete.
  // The block is looked at once more before the buffer lets go of it, for folded lines, which
  // the parser would quietly join.
  void ParseHeader() {
    if (FBuffer.size() > 0) {
      beast::error_code Error;
      const std::size_t Used = FParser->put(FBuffer.data(), Error);
      if (Error != http::error::need_more) {
        FFolded = !Error && HasFoldedLine({static_cast<const char*>(FBuffer.data().data()), Used});
        FBuffer.consume(Used);
        return OnHeader(Error);
      }
    }
    const std::size_t Room =
        std::min(FShared.Limits.ReadBuffer, FBuffer.max_size() - FBuffer.size());
    if (Room == 0) return OnHeader(http::error::header_limit);
    FSocket.async_read_some(
        FBuffer.prepare(Room),
        [Self = shared_from_this()](beast::error_code AError, std::size_t ACount) {
          if (Self->FPhase != TPhase::ReadingHeader) return;
          if (AError) return Self->Close();  // the client went away or the deadline passed
          Self->FBuffer.commit(ACount);
          Self->ParseHeader();
        });
  }

  // All values of `AField`, joined with ", " as a list field's values may be.
  static std::string Joined(const http::request_header<>& AMessage, http::field AField) {
    std::string Text;
    auto [First, Last] = AMessage.equal_range(AField);
    for (auto It = First; It != Last; ++It) {
      if (!Text.empty()) Text += ", ";
      Text += It->value();
    }
    return Text;
  }

  // What one pass over the header's fields tells the session: the fields the log and the
  // request take the first of, and how many there are of those that frame the request.
  struct THeaderScan {
    std::size_t Fields = 0;
    std::size_t Hosts = 0;
    std::string_view HostName, Referer, Agent;  // the first of each, or null
    bool HasCoding = false;                     // Transfer-Encoding
    bool HasLength = false;                     // Content-Length
    bool HasExpect = false;
  };
  static THeaderScan ScanHeader(const http::request_header<>& AMessage) {
    THeaderScan Scan;
    auto First = [](std::string_view& AInto, std::string_view AValue) {
      if (AInto.data() == nullptr) AInto = AValue;
    };
    for (const auto& Field : AMessage) {
      ++Scan.Fields;
      switch (Field.name()) {
        case http::field::host:
          if (Scan.Hosts++ == 0) Scan.HostName = Field.value();
          break;
        case http::field::referer:
          First(Scan.Referer, Field.value());
          break;
        case http::field::user_agent:
          First(Scan.Agent, Field.value());
          break;
        case http::field::transfer_encoding:
          Scan.HasCoding = true;
          break;
        case http::field::content_length:
          Scan.HasLength = true;
          break;
        case http::field::expect:
          Scan.HasExpect = true;
          break;
        default:
          break;
      }
    }
    return Scan;
  }

  // Why the header is refused, as the answer to give, or nullopt. The parser has checked the
  // syntax; what is left is what it lets through.
  std::optional<TAnswer> HeaderRefusal(const http::request_header<>& AMessage,
                                       const THeaderScan& AScan) const {
    if (FFolded)
      return ErrorAnswer(400, "Bad Request", "a header field is folded over several lines");
    if (AScan.Fields > FShared.Limits.MaxHeaderFields)
      return ErrorAnswer(431, "Request Header Fields Too Large",
                         "the request header has more than " +
                             std::to_string(FShared.Limits.MaxHeaderFields) + " fields");
    if (auto Problem = HostFieldProblem(AMessage.version(), AScan))
      return ErrorAnswer(400, "Bad Request", *Problem);
    const std::string Coding =
        AScan.HasCoding ? Joined(AMessage, http::field::transfer_encoding) : std::string();
    switch (ClassifyTransferEncoding(AScan.HasCoding, Coding)) {
      case TTransferCoding::None:
        break;
      case TTransferCoding::Chunked:
        if (AMessage.version() < 11)
          return ErrorAnswer(400, "Bad Request", "Transfer-Encoding is not part of HTTP/1.0");
        if (AScan.HasLength)
          return ErrorAnswer(400, "Bad Request",
                             "the request has both Content-Length and Transfer-Encoding");
        break;
      case TTransferCoding::Unsupported:
        return ErrorAnswer(501, "Not Implemented",
                           "only the chunked transfer coding is supported on requests");
      case TTransferCoding::Invalid:
        return ErrorAnswer(400, "Bad Request",
                           "a Transfer-Encoding must be chunked, once and last: the body's "
                           "length cannot be told otherwise");
    }
    if (AMessage.version() >= 11 && AScan.HasExpect &&
        !IsContinueExpectation(Joined(AMessage, http::field::expect)))
      return ErrorAnswer(417, "Expectation Failed", "the only expectation met is 100-continue");
    return std::nullopt;
  }

  void OnHeader(beast::error_code AError) {
    if (FPhase == TPhase::Closed) return;
    const auto& Message = FParser->get();
    FLogMethod.assign(Message.method_string());
    FLogTarget.assign(Message.target());
    const THeaderScan Scan = ScanHeader(Message);
    FLogReferer.assign(Scan.Referer);
    FLogAgent.assign(Scan.Agent);
    if (AError == http::error::header_limit)
      return HostError(431, "Request Header Fields Too Large",
                       "the request header is larger than " +
                           std::to_string(FShared.Limits.MaxHeader) + " bytes");
    if (AError == http::error::body_limit) return BodyTooLarge();
    if (AError && IsHttpError(AError) && AError != http::error::end_of_stream &&
        AError != http::error::partial_message)
      return HostError(400, "Bad Request", "the request is malformed: " + AError.message());
    if (AError) return Close();
    if (auto Refusal = HeaderRefusal(Message, Scan)) return Answer(std::move(*Refusal), true);

    FKeepAlive = Message.keep_alive();
    FVersion = Message.version();
    FIncoming.emplace(FRemote);
    FIncoming->Method = FLogMethod;
    FIncoming->Target = FLogTarget;
    Host::TEndpointRequest& Request = FIncoming->Request;
    Request.SetMethodString(FLogMethod);
    Request.SetServerHost(std::string(Scan.HostName));
    Request.GetBody().SetFormLimits(FShared.Limits.Form);
    // Fields of one name become one, their values joined, in the order of their first field.
    // The parser keeps fields of one name side by side, so each run of them is one field.
    Host::TEndpointHeaders& Headers = Request.GetHeaders();
    for (auto It = Message.begin(); It != Message.end();) {
      auto Next = std::next(It);
      while (Next != Message.end() && SameFieldName(*Next, *It)) ++Next;
      if (std::next(It) == Next) {
        Headers.AddNew(It->name_string(), It->value());
      } else {
        std::string Value;
        for (auto Same = It; Same != Next; ++Same) {
          if (!Value.empty()) Value += ", ";
          Value += Same->value();
        }
        Headers.AddNew(It->name_string(), Value);
      }
      It = Next;
    }

    FPhase = TPhase::ReadingBody;
    const bool Continue = FVersion >= 11 && Scan.HasExpect;
    const std::uint64_t Length = FParser->chunked() ? 0 : FParser->content_length().value_or(0);
    if (!FParser->chunked() && Length == 0) return Dispatch();
    if (Length > FShared.Limits.MaxBody) return BodyTooLarge();
    // A client that waits for 100 Continue is told the final answer instead when it is known
    // before the body: where the request goes is.
    if (Continue && !HostRoute(*FIncoming, FShared.Draining)) {
      TRouted Routed = RouteRequest(FShared.Router, *FIncoming);
      if (!Routed.Route) return Answer(std::move(*Routed.Answer), true);
      FRoute = Routed.Route;
    }
    if (Length > 0 && !TakeBudget(Length)) return BudgetExhausted(Length);
    rtl::TMemoryStream& Body = Request.GetBody().GetStream();
    if (FParser->chunked()) {
      FParser->get().body().Stream = &Body;
      return ContinueThen(Continue, &TSession::ReadChunks);
    }
    // The stream takes the size now but gets memory only as the bytes arrive. A size it cannot
    // take is as final as one over the limit.
    bool Refused = false;
    if (auto Failure = Attempt([&] {
          try {
            Body.SetSize(static_cast<std::int64_t>(Length));
          } catch (const std::bad_alloc&) {
            Refused = true;
          }
        }))
      return Answer(std::move(*Failure), true);
    if (Refused) return BodyTooLarge();
    // Bytes that came with the header go first; the rest is read straight into place.
    std::size_t Buffered = std::min<std::uint64_t>(FBuffer.size(), Length);
    asio::buffer_copy(asio::buffer(Body.Memory(), Buffered), FBuffer.data());
    FBuffer.consume(Buffered);
    FBodyOffset = Buffered;
    FBodyInFlight.Hold(FBodyOffset);
    FBodyLength = Length;
    if (FBodyOffset == FBodyLength) return Dispatch();
    ContinueThen(Continue, &TSession::ReadBody);
  }

  // Why the request's Host fields are refused (RFC 9112 section 3.2), or nullopt: an HTTP/1.1
  // request names exactly one valid host; HTTP/1.0 may name none.
  static std::optional<std::string> HostFieldProblem(unsigned AVersion, const THeaderScan& AScan) {
    if (AScan.Hosts == 0)
      return AVersion >= 11
                 ? std::optional<std::string>("an HTTP/1.1 request must have a Host field")
                 : std::nullopt;
    if (AScan.Hosts > 1) return "the request has more than one Host field";
    if (!IsValidHostValue(AScan.HostName))
      return "the Host field is not a host name with an optional port";
    return std::nullopt;
  }

  // Whether two parsed fields have one name: known names by their code, others by their text.
  static bool SameFieldName(const http::fields::value_type& A, const http::fields::value_type& B) {
    return A.name() == B.name() &&
           (A.name() != http::field::unknown || beast::iequals(A.name_string(), B.name_string()));
  }

  // Takes `ABytes` of the body budget for this request; false when they do not fit.
  bool TakeBudget(std::uint64_t ABytes) {
    if (!FShared.Admission.TakeBudget(ABytes)) return false;
    FBudget += ABytes;
    return true;
  }
  void ReturnBudget() {
    FShared.Admission.ReturnBudget(FBudget);
    FBudget = 0;
  }

  // The bodies in flight hold the whole budget: this upload may come back later. A body
  // larger than the whole budget never fits.
  void BudgetExhausted(std::uint64_t ABodySize) {
    if (ABodySize > FShared.Limits.BodyBudget)
      return HostError(413, "Payload Too Large",
                       "the request body is larger than the " +
                           std::to_string(FShared.Limits.BodyBudget) +
                           " bytes the host holds of all bodies at once");
    TAnswer Busy = ErrorAnswer(503, "Service Unavailable",
                               "the host holds as many request bodies as it may; try again later");
    Busy.Response->GetHeaders().SetValue("Retry-After", std::to_string(RETRY_AFTER_SECONDS));
    Answer(std::move(Busy), true);
  }

  // Answers "Expect: 100-continue" before the body is read, then goes on with `ANext`.
  void ContinueThen(bool AContinue, void (TSession::*ANext)()) {
    StartBody();
    if (!AContinue) return (this->*ANext)();
    static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
    Arm(FShared.Limits.WriteIdle);
    asio::async_write(FSocket, asio::buffer(CONTINUE.data(), CONTINUE.size()),
                      [Self = shared_from_this(), ANext](beast::error_code AError, std::size_t) {
                        if (Self->FPhase != TPhase::ReadingBody) return;
                        if (AError) return Self->Close();
                        Self->StartBody();
                        ((*Self).*ANext)();
                      });
  }

  void ReadBody() {
    if (FBodyOffset == FBodyLength) return Dispatch();
    ArmBody();
    auto* Memory = static_cast<char*>(FIncoming->Request.GetBody().GetStream().Memory());
    FSocket.async_read_some(asio::buffer(Memory + FBodyOffset, FBodyLength - FBodyOffset),
                            beast::bind_front_handler(&TSession::OnBody, shared_from_this()));
  }

  void OnBody(beast::error_code AError, std::size_t ACount) {
    if (FPhase != TPhase::ReadingBody) return;
    if (AError) return Close();  // the client gave up in the middle of the body
    FBodyOffset += ACount;
    FIncoming->Request.GetBody().GetStream().NoteWritten(static_cast<std::int64_t>(FBodyOffset));
    FBodyInFlight.Hold(FBodyOffset);
    BodyArrived(ACount);
    ReadBody();
  }

  void ReadChunks() {
    ArmBody();
    http::async_read_some(FSocket, FBuffer, *FParser,
                          beast::bind_front_handler(&TSession::OnChunks, shared_from_this()));
  }

  void OnChunks(beast::error_code AError, std::size_t ACount) {
    if (FPhase != TPhase::ReadingBody) return;
    if (AError == http::error::body_limit) return BodyTooLarge();
    if (auto Failure = FParser->get().body().Failure)
      return Answer(AnswerForException(Failure, Where(*FIncoming)), true);
    // A chunk line or trailer that does not end within the read buffer.
    if (AError == http::error::buffer_overflow || AError == http::error::header_limit) {
      if (StartsWithLastChunkLine(
              {static_cast<const char*>(FBuffer.data().data()), FBuffer.size()}))
        return HostError(431, "Request Header Fields Too Large",
                         "the chunked body's trailer is larger than " +
                             std::to_string(FShared.Limits.MaxHeader) + " bytes");
      return HostError(400, "Bad Request",
                       "a chunk line of the body is longer than " +
                           std::to_string(FBuffer.max_size()) + " bytes");
    }
    if (AError && IsHttpError(AError) && AError != http::error::end_of_stream &&
        AError != http::error::partial_message)
      return HostError(400, "Bad Request", "the chunked body is malformed: " + AError.message());
    if (AError) return Close();
    BodyArrived(ACount);
    // The stream holds what was decoded so far; the budget follows it.
    const auto Held =
        static_cast<std::uint64_t>(FIncoming->Request.GetBody().GetStream().GetSize());
    if (Held > FBudget && !TakeBudget(Held - FBudget)) return BudgetExhausted(Held);
    FBodyInFlight.Hold(Held);
    if (!FParser->is_done()) return ReadChunks();
    Dispatch();
  }

  // --- answering ---

  void Dispatch() {
    Disarm();  // an endpoint may take its time; the client is not waited on meanwhile
    FPhase = TPhase::Answering;
    if (FMetricsListener) return Answer(MetricsAnswer(*FIncoming, *FShared.Metrics), false);
    if (auto Own = HostRoute(*FIncoming, FShared.Draining)) {
      FRouteLabel = "/health";
      return Answer(std::move(*Own), false);
    }
    const TRoute* Routed = FRoute;
    if (!Routed) {
      TRouted Found = RouteRequest(FShared.Router, *FIncoming);
      if (!Found.Route) return Answer(std::move(*Found.Answer), false);
      Routed = Found.Route;
    }
    const TRoute& Route = *Routed;
    if (FMetrics) FRouteLabel = Route.PathText();
    if (FShared.Places.OnLoop(Route)) {
      const auto Begun = TClock::now();
      TAnswer Result = CallEndpoint(Route, *FIncoming, FShared.DirectorySyncs);
      FShared.Places.Record(Route, true, TClock::now() - Begun);
      return Answer(std::move(Result), false);
    }
    asio::post(FShared.SavePool, [Self = shared_from_this(), &Route,
                                  Work = asio::make_work_guard(FSocket.get_executor())]() mutable {
      const auto Begun = TClock::now();
      TAnswer Result = CallEndpoint(Route, *Self->FIncoming, Self->FShared.DirectorySyncs);
      Self->FShared.Places.Record(Route, false, TClock::now() - Begun);
      auto Loop = Self->FSocket.get_executor();
      asio::post(Loop, [Self = std::move(Self), Result = std::move(Result)]() mutable {
        Self->Answer(std::move(Result), false);
      });
    });
  }

  void BodyTooLarge() {
    HostError(
        413, "Payload Too Large",
        "the request body is larger than " + std::to_string(FShared.Limits.MaxBody) + " bytes");
  }

  // An answer of the host itself; the connection closes after it, since what follows in the
  // input cannot be trusted to start a request.
  void HostError(int AStatus, std::string_view AError, const std::string& ADescription) {
    Answer(ErrorAnswer(AStatus, AError, ADescription), true);
  }

  // The request fields that shape the answer, from one pass over what the parser read; fields
  // of one name are joined with ", " in their order, as the request lent to the endpoint has
  // them.
  TRequestFacts RequestFacts() const {
    TRequestFacts Facts;
    Facts.Method = FLogMethod;
    if (!FParser) return Facts;
    for (const auto& Field : FParser->get()) {
      std::string* Into = nullptr;
      switch (Field.name()) {
        case http::field::origin:
          Into = &Facts.Origin;
          break;
        case http::field::access_control_request_method:
          Into = &Facts.AccessControlRequestMethod;
          break;
        case http::field::access_control_request_headers:
          Into = &Facts.AccessControlRequestHeaders;
          break;
        case http::field::if_match:
          Into = &Facts.IfMatch;
          break;
        case http::field::if_none_match:
          Into = &Facts.IfNoneMatch;
          break;
        case http::field::if_modified_since:
          Into = &Facts.IfModifiedSince;
          break;
        case http::field::if_unmodified_since:
          Into = &Facts.IfUnmodifiedSince;
          break;
        case http::field::range:
          Into = &Facts.Range;
          break;
        case http::field::if_range:
          Into = &Facts.IfRange;
          break;
        default:
          continue;
      }
      if (!Into->empty()) *Into += ", ";
      *Into += Field.value();
    }
    return Facts;
  }

  // Plans the answer and sends it.
  void Answer(TAnswer AAnswer, bool ACloseAfter) {
    FAnswer.emplace(std::move(AAnswer));
    FPhase = TPhase::Answering;
    FClosingAnswer = ACloseAfter;
    if (ACloseAfter || FShared.Stopping) FKeepAlive = false;
    FBytes = 0;
    PlanAnswer(*FAnswer, RequestFacts(), FShared.Answers, std::time(nullptr), FPlan);
    for (const std::string& Name : FPlan.Dropped)
      spdlog::warn("{}: dropped an answer header field that may not be sent: {}", FRemote,
                   EscapeForLog(Name));
    WriteHead(FPlan, FVersion, FKeepAlive, FHead);
    if (FPlan.Body == TWirePlan::TBody::Text) return WriteSmall();
    WriteStreamHeader();
  }

  // Writes the header and the text body together.
  void WriteSmall() {
    Arm(FShared.Limits.WriteIdle);
    const std::array<asio::const_buffer, 2> Buffers{asio::buffer(FHead), asio::buffer(FPlan.Text)};
    asio::async_write(FSocket, Buffers,
                      [Self = shared_from_this(), Size = FPlan.Text.size()](
                          beast::error_code AError, std::size_t) {
                        if (Self->FPhase == TPhase::Closed) return;
                        if (!AError) Self->FBytes = Size;
                        Self->Finish(!AError);
                      });
  }

  // Writes the header, then the stream body the plan names, if any. A file's header goes out
  // with MSG_MORE, so it leaves in one segment with the file's first bytes rather than in a
  // segment of its own; the socket is rarely too full to take it at once, and only then is the
  // rest of it waited for.
  void WriteStreamHeader() {
    FRemaining = FPlan.Body == TWirePlan::TBody::Stream ? FPlan.StreamLength : 0;
    FFileOffset = FPlan.StreamOffset;
    std::size_t Sent = 0;
    if (FRemaining > 0 && FAnswer->FileHandle >= 0) {
      const ssize_t Now =
          ::send(FSocket.native_handle(), FHead.data(), FHead.size(), MSG_MORE | MSG_NOSIGNAL);
      if (Now > 0) Sent = static_cast<std::size_t>(Now);
      if (Sent == FHead.size()) return SendFile();
    }
    Arm(FShared.Limits.WriteIdle);
    asio::async_write(FSocket, asio::buffer(FHead) + Sent,
                      [Self = shared_from_this()](beast::error_code AError, std::size_t) {
                        if (Self->FPhase == TPhase::Closed) return;
                        if (AError) return Self->Finish(false);
                        if (Self->FRemaining == 0) return Self->Finish(true);
                        if (Self->FAnswer->FileHandle >= 0)
                          Self->SendFile();
                        else
                          Self->CopyStream();
                      });
  }

  // Sends the file with sendfile(2) from its descriptor; when the socket is full, waits until
  // it is writable again.
  void SendFile() {
    std::int64_t Turn = 0;
    while (FRemaining > 0) {
      if (Turn >= SENDFILE_TURN) {
        asio::post(FSocket.get_executor(),
                   beast::bind_front_handler(&TSession::SendFile, shared_from_this()));
        return;
      }
      off_t Offset = FFileOffset;
      ssize_t Sent = ::sendfile(FSocket.native_handle(), FAnswer->FileHandle, &Offset,
                                static_cast<std::size_t>(std::min(FRemaining, SENDFILE_TURN)));
      if (Sent > 0) {
        FFileOffset = Offset;
        FRemaining -= Sent;
        FBytes += static_cast<std::uint64_t>(Sent);
        Turn += Sent;
        continue;
      }
      if (Sent < 0 && errno == EINTR) continue;
      if (Sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        Arm(FShared.Limits.WriteIdle);
        FSocket.async_wait(tcp::socket::wait_write,
                           [Self = shared_from_this()](beast::error_code AError) {
                             if (Self->FPhase == TPhase::Closed) return;
                             if (AError) return Self->Finish(false);
                             Self->SendFile();
                           });
        return;
      }
      if (Sent == 0)
        spdlog::error("{}: the file of {} ended {} bytes short of its announced size", FRemote,
                      EscapeForLog(FLogTarget), FRemaining);
      else if (errno != EPIPE && errno != ECONNRESET)
        spdlog::error("{}: sendfile failed: {}", FRemote, rtl::SysErrorMessage(errno));
      return Finish(false);
    }
    Finish(true);
  }

  // Sends a stream that is not a file in blocks read from its position.
  void CopyStream() {
    if (FRemaining == 0) return Finish(true);
    FBlock.resize(STREAM_BLOCK);
    rtl::TStream& Stream = *FAnswer->Response->GetBody().GetStreamPtr();
    std::int64_t Want = std::min<std::int64_t>(FRemaining, STREAM_BLOCK);
    std::int64_t Got = 0;
    // The header is out already, so a failing stream can only end the connection.
    try {
      Got = Stream.Read(FBlock.data(), Want);
    } catch (const std::exception& E) {
      spdlog::error("{}: reading the answer of {} failed: {}", FRemote, EscapeForLog(FLogTarget),
                    EscapeForLog(E.what()));
      return Finish(false);
    }
    if (Got <= 0) {
      spdlog::error("{}: the answer stream of {} ended {} bytes short of its size", FRemote,
                    EscapeForLog(FLogTarget), FRemaining);
      return Finish(false);
    }
    Arm(FShared.Limits.WriteIdle);
    asio::async_write(FSocket, asio::buffer(FBlock.data(), static_cast<std::size_t>(Got)),
                      [Self = shared_from_this()](beast::error_code AError, std::size_t ACount) {
                        if (Self->FPhase == TPhase::Closed) return;
                        if (AError) return Self->Finish(false);
                        Self->FBytes += ACount;
                        Self->FRemaining -= static_cast<std::int64_t>(ACount);
                        Self->CopyStream();
                      });
  }

  // The answer is out (or the client is gone): log it, free the request and the answer
  // (closing an answer's file), then read the next request or close.
  void Finish(bool AComplete) {
    if (FLogBatch)
      FLogBatch->Add(FSocket.get_executor(),
                     {FRemote, FLogMethod, FLogTarget, FVersion, FAnswer->Status, FBytes,
                      FLogReferer, FLogAgent, FStartTime, TClock::now() - FStart});
    if (FMetrics) CountRequest();
    FRouteLabel.clear();
    FBodyInFlight.End();
    FPlan.Text.clear();  // a large text body is not kept for the next answer
    FPlan.Text.shrink_to_fit();
    FAnswer.reset();
    FIncoming.reset();
    FParser.reset();
    FRoute = nullptr;
    ReturnBudget();
    if (!AComplete) return Close();
    if (!FKeepAlive || FShared.Stopping) return LingeringClose();
    if (FBuffer.size() > 0) return WaitForRequest();  // the next request is here already
    // A client sends its next request once it has the answer, so a read tried right now would
    // find nothing and cost a system call. The loop first runs the work of its other
    // connections that is ready, by when the request has often arrived.
    FPhase = TPhase::WaitingForRequest;
    asio::post(FSocket.get_executor(), [Self = shared_from_this()] {
      if (Self->FPhase == TPhase::WaitingForRequest) Self->WaitForRequest();
    });
  }

  // Closes after the answer without resetting it: stops sending, then reads and drops what the
  // client still sends (an unread body would make the system reset the connection and could
  // destroy the answer in flight) until the client closes or the linger time is up.
  void LingeringClose() {
    FPhase = TPhase::Closing;
    beast::error_code Ignored;
    FSocket.shutdown(tcp::socket::shutdown_send, Ignored);
    Arm(FShared.Limits.Linger);
    Drain();
  }

  void Drain() {
    FBuffer.clear();
    FSocket.async_read_some(FBuffer.prepare(FShared.Limits.ReadBuffer),
                            [Self = shared_from_this()](beast::error_code AError, std::size_t) {
                              if (Self->FPhase == TPhase::Closed) return;
                              if (AError) return Self->Close();
                              Self->Drain();
                            });
  }

  void CountRequest() {
    const std::uint64_t Received =
        FIncoming ? static_cast<std::uint64_t>(FIncoming->Request.GetBody().GetStream().GetSize())
                  : 0;
    FMetrics->RequestDone(FRouteLabel, FLogMethod, FAnswer->Status,
                          std::chrono::duration<double>(TClock::now() - FStart).count(), Received,
                          FBytes);
    // The host's own refusals close the connection; an endpoint's answer never does.
    std::string_view Reason = RefusalReason(FAnswer->Status, FClosingAnswer);
    if (!Reason.empty()) FMetrics->Refused(Reason);
  }

  // Runs a step that may throw; nullopt when it succeeded, else the error answer.
  template <class TStep>
  std::optional<TAnswer> Attempt(TStep&& AStep) {
    return Guarded(
        [&]() -> std::optional<TAnswer> {
          AStep();
          return std::nullopt;
        },
        [this] { return Where(*FIncoming); });
  }

  TSocket FSocket;
  TTimer FTimer;
  TClock::time_point FDeadline = TClock::time_point::max();  // of the current wait on the client
  bool FTimerWaiting = false;                                // a wait is pending on FTimer
  TShared& FShared;
  const asio::ip::address FAddress;
  const bool FMetricsListener;
  TMetrics* const FMetrics;  // null when not counted
  TBodyInFlight FBodyInFlight;
  TLogBatch* const FLogBatch;   // this loop's access lines, or null without an access log
  std::string FRouteLabel;      // for the metrics: the route template, or empty
  bool FClosingAnswer = false;  // the answer is the host's own and closes the connection
  TPhase FPhase = TPhase::ReadingHeader;
  std::string FRemote;
  beast::flat_buffer FBuffer;  // at most a header block and a read's worth
  std::optional<TParser> FParser;
  bool FFolded = false;                // the header block holds a folded line
  std::optional<TIncoming> FIncoming;  // the request under way, held in place
  const TRoute* FRoute = nullptr;      // when the request was routed before its body
  std::uint64_t FBudget = 0;           // of the body budget, held for this request
  std::uint64_t FBodyOffset = 0;
  std::uint64_t FBodyLength = 0;
  // While a body arrives: bytes so far, bytes at the start of the rate window, and the times
  // the timer watches.
  std::uint64_t FBodyBytes = 0;
  std::uint64_t FWindowBytes = 0;
  TClock::time_point FIdleAt = TClock::time_point::max();
  TClock::time_point FWindowEnd = TClock::time_point::max();
  TClock::time_point FStopAt = TClock::time_point::max();
  bool FKeepAlive = false;
  unsigned FVersion = 11;

  std::optional<TAnswer> FAnswer;
  TWirePlan FPlan;    // the answer's plan; its memory serves every answer
  std::string FHead;  // the answer's header block; its memory serves every answer
  std::vector<char> FBlock;
  std::int64_t FRemaining = 0;
  std::int64_t FFileOffset = 0;

  std::string FLogMethod;
  std::string FLogTarget;
  std::string FLogReferer;
  std::string FLogAgent;
  std::uint64_t FBytes = 0;
  TClock::time_point FStart;
  std::chrono::system_clock::time_point FStartTime;
};

}  // namespace

struct TServer::TImpl {
  TImpl(const TServerConfig& AConfig, const TRouter& ARouter)
      : Config(AConfig),
        Loops(MakeLoops(AConfig.Threads)),
        Shared(AConfig, ARouter),
        AcceptStrand(asio::make_strand(*Loops.front())),
        Acceptor(AcceptStrand),
        MetricsAcceptor(AcceptStrand),
        AcceptRetry(AcceptStrand),
        StopTimer(AcceptStrand),
        Signals(*Loops.front(), SIGINT, SIGTERM),
        Hangups(*Loops.front(), SIGHUP) {
    if (Config.AccessLog)
      for (auto& Loop : Loops) Shared.LogBatches.try_emplace(Loop.get(), *Config.AccessLog);
  }

  // The metrics listener: its sessions answer GET /metrics and count toward no metric.
  void AcceptMetrics() {
    MetricsAcceptor.async_accept(NextLoop(), [this](beast::error_code AError, TSocket ASocket) {
      if (AError == asio::error::operation_aborted || Shared.Stopping) return;
      if (!AError) {
        beast::error_code Ignored;
        const asio::ip::address Address = ASocket.remote_endpoint(Ignored).address();
        auto Session = std::make_shared<TSession>(std::move(ASocket), Address, Shared, true);
        Session->Register();
        asio::post(Session->GetExecutor(), [Session] { Session->Start(); });
        return AcceptMetrics();
      }
      auto Retry =
          std::make_shared<asio::steady_timer>(AcceptStrand, std::chrono::milliseconds(50));
      Retry->async_wait([this, Retry](beast::error_code AWaitError) {
        if (!AWaitError && !Shared.Stopping) AcceptMetrics();
      });
    });
  }

  // SIGHUP: the access log reopens its file, which logrotate has moved away.
  void WaitForHangup() {
    Hangups.async_wait([this](beast::error_code AError, int) {
      if (AError) return;
      if (Config.AccessLog) Config.AccessLog->Reopen();
      WaitForHangup();
    });
  }

  // One event loop per I/O thread, each told that a single thread runs it.
  static std::vector<std::unique_ptr<asio::io_context>> MakeLoops(unsigned ACount) {
    std::vector<std::unique_ptr<asio::io_context>> Result;
    for (unsigned N = 0; N < std::max(1u, ACount); ++N)
      Result.push_back(std::make_unique<asio::io_context>(1));
    return Result;
  }

  // The loop the next connection lives on: the loops take connections in turn.
  asio::io_context::executor_type NextLoop() {
    asio::io_context& Loop = *Loops[NextLoopIndex];
    NextLoopIndex = (NextLoopIndex + 1) % Loops.size();
    return Loop.get_executor();
  }

  void Accept() {
    Acceptor.async_accept(NextLoop(), [this](beast::error_code AError, TSocket ASocket) {
      if (AError == asio::error::operation_aborted || Shared.Stopping) return;
      if (AError) {
        // Out of descriptors, most likely: give the open connections a moment to close.
        AcceptFailed.Warn("accept failed: {}", AError.message());
        AcceptRetry.expires_after(std::chrono::milliseconds(50));
        AcceptRetry.async_wait([this](beast::error_code AWaitError) {
          if (!AWaitError) Accept();
        });
        return;
      }
      beast::error_code Ignored;
      const asio::ip::address Address = ASocket.remote_endpoint(Ignored).address();
      if (auto Why = Shared.Admission.Refusal(Address)) {
        Refused.Warn("refused a connection: {}", *Why);
        if (Shared.Metrics) Shared.Metrics->Refused("connection_limit");
        ASocket.close(Ignored);
      } else {
        // The session starts on its own loop, where all its handlers run.
        auto Session = std::make_shared<TSession>(std::move(ASocket), Address, Shared);
        Session->Register();
        asio::post(Session->GetExecutor(), [Session] { Session->Start(); });
      }
      Accept();
    });
  }

  // A stop signal came: /health answers 503 from now on, so that a load balancer takes the
  // host out of rotation while it still serves; the listener closes after the stop delay, or
  // at once on a second signal. Runs on the accept strand.
  void BeginStop() {
    Shared.Draining = true;
    NotifyStopping();
    if (Config.StopDelay.count() <= 0) return Stop();
    spdlog::info("stopping in {} s: /health answers 503, requests are still served",
                 Config.StopDelay.count());
    StopTimer.expires_after(Config.StopDelay);
    StopTimer.async_wait([this](beast::error_code AError) {
      if (!AError) Stop();
    });
    Signals.async_wait([this](beast::error_code AError, int) {
      if (!AError) asio::post(AcceptStrand, [this] { Stop(); });
    });
  }

  // Runs on the accept strand, so no accept completes after the registry has been walked.
  void Stop() {
    if (Shared.Stopping.exchange(true)) return;
    spdlog::info("stopping: no new connections; waiting for the running requests");
    beast::error_code Ignored;
    Acceptor.close(Ignored);
    MetricsAcceptor.close(Ignored);
    AcceptRetry.cancel();
    StopTimer.cancel();
    // From now on a stop signal has its default effect: the process ends at once.
    Signals.clear(Ignored);
    Hangups.cancel(Ignored);
    std::vector<std::shared_ptr<TSession>> Open;
    {
      std::lock_guard Guard(Shared.Lock);
      for (auto& [Key, Weak] : Shared.Sessions)
        if (auto Session = Weak.lock()) Open.push_back(std::move(Session));
    }
    for (auto& Session : Open) asio::post(Session->GetExecutor(), [Session] { Session->Stop(); });
    // A loop now ends once its last connection has closed.
    for (auto& Guard : LoopsKept) Guard.reset();
  }

  const TServerConfig Config;
  std::vector<std::unique_ptr<asio::io_context>> Loops;
  std::size_t NextLoopIndex = 0;  // used on the accept strand only
  // Keeps every loop running while it has no connection, until the server stops.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> LoopsKept;
  TShared Shared;
  asio::strand<asio::io_context::executor_type> AcceptStrand;
  tcp::acceptor Acceptor;
  tcp::acceptor MetricsAcceptor;  // open with --metrics-listen
  asio::steady_timer AcceptRetry;
  asio::steady_timer StopTimer;
  asio::signal_set Signals;
  TThrottledWarning AcceptFailed;
  TThrottledWarning Refused;
  asio::signal_set Hangups;
};

namespace {

void Listen(tcp::acceptor& AAcceptor, const std::string& AAddress, std::uint16_t APort) {
  const std::string Where = AAddress + ":" + std::to_string(APort);
  beast::error_code Error;
  auto Address = asio::ip::make_address(AAddress, Error);
  if (Error) throw rtl::Exception("cannot listen on " + Where + ": invalid address");
  tcp::endpoint Endpoint(Address, APort);
  AAcceptor.open(Endpoint.protocol(), Error);
  if (!Error) AAcceptor.set_option(asio::socket_base::reuse_address(true), Error);
  if (!Error) AAcceptor.bind(Endpoint, Error);
  if (!Error) AAcceptor.listen(asio::socket_base::max_listen_connections, Error);
  if (Error) throw rtl::Exception("cannot listen on " + Where + ": " + Error.message());
}

}  // namespace

TServer::TServer(const TServerConfig& AConfig, const TRouter& ARouter)
    : FImpl(std::make_unique<TImpl>(AConfig, ARouter)) {
  Listen(FImpl->Acceptor, AConfig.Address, AConfig.Port);
  if (AConfig.Metrics) Listen(FImpl->MetricsAcceptor, AConfig.MetricsAddress, AConfig.MetricsPort);
}

TServer::~TServer() = default;

std::string TServer::Url() const {
  beast::error_code Ignored;
  return "http://" + EndpointText(FImpl->Acceptor.local_endpoint(Ignored));
}

std::string TServer::MetricsUrl() const {
  if (!FImpl->Config.Metrics) return "";
  beast::error_code Ignored;
  return "http://" + EndpointText(FImpl->MetricsAcceptor.local_endpoint(Ignored)) + "/metrics";
}

void TServer::Run() {
  TImpl& I = *FImpl;
  for (auto& Loop : I.Loops) I.LoopsKept.push_back(asio::make_work_guard(*Loop));
  asio::post(I.AcceptStrand, [&I] { I.Accept(); });
  if (I.Config.Metrics) asio::post(I.AcceptStrand, [&I] { I.AcceptMetrics(); });
  I.WaitForHangup();
  I.Signals.async_wait([&I](beast::error_code AError, int) {
    if (!AError) asio::post(I.AcceptStrand, [&I] { I.BeginStop(); });
  });
  std::vector<std::thread> Threads;
  for (std::size_t N = 1; N < I.Loops.size(); ++N)
    Threads.emplace_back([Loop = I.Loops[N].get()] { Loop->run(); });
  I.Loops.front()->run();
  for (std::thread& T : Threads) T.join();
  I.Shared.SavePool.join();
}

}  // namespace QuarnelHost
