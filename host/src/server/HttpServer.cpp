// The HTTP/1.1 server on Boost.Beast and Boost.Asio. Beast parses request headers (and
// chunked bodies); the answer's header block, the session loop, the limits and the timeouts
// are the host's own. Each I/O thread runs an event loop of its own, and a connection
// lives on one loop for its whole life, so a session's handlers never meet on two threads and
// need no strand. A GET endpoint whose calls prove quick (opening a file, looking at it) runs
// right on the loop; every other call may wait on the disk (a save syncs) and runs on the save
// pool, a pool sized for waiting, which posts its answer back to the session's loop.
#include "server/HttpServer.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/AnswerPlan.h"
#include "http/HostRoutes.h"
#include "http/Refusals.h"
#include "http/RequestChecks.h"
#include "resources/Dispatch.h"
#include "rtl/SysUtils.h"
#include "server/Admission.h"
#include "server/BodyPace.h"
#include "server/BodySender.h"
#include "server/BudgetHold.h"
#include "server/Exchange.h"
#include "server/FreeSpace.h"
#include "server/LazyTimer.h"
#include "server/LogBatch.h"
#include "server/RequestGate.h"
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

// How long past the stop deadline the calls still on the pool may take before the process ends
// without them.
constexpr std::chrono::seconds CALL_GRACE{5};

std::string EndpointText(const tcp::endpoint& AEndpoint) {
  std::string Address = AEndpoint.address().to_string();
  if (AEndpoint.address().is_v6()) Address = "[" + Address + "]";
  return Address + ":" + std::to_string(AEndpoint.port());
}

class TSession;

// Counts a call on the save pool for as long as it runs.
class TAwayCall {
 public:
  explicit TAwayCall(std::atomic<unsigned>& ACalls) : FCalls(ACalls) { ++FCalls; }
  ~TAwayCall() { --FCalls; }
  TAwayCall(const TAwayCall&) = delete;
  TAwayCall& operator=(const TAwayCall&) = delete;

 private:
  std::atomic<unsigned>& FCalls;
};

// What every session shares: the configuration, the save pool, admission, and the registry of
// open sessions that the shutdown walks.
struct TShared {
  TShared(const TServerConfig& AConfig, const TRouter& ARouter)
      : Limits(AConfig.Limits),
        Answers(AConfig.Answers),
        Access(AConfig.Access),
        Credentials(AConfig.Credentials),
        Places(ARouter),
        SavePool(AConfig.SaveThreads),
        DirectorySyncs(AConfig.DirectorySyncs),
        Metrics(AConfig.Metrics),
        Admission(AConfig.Limits.MaxConnections, AConfig.Limits.MaxConnectionsPerAddress,
                  AConfig.Limits.IPv6Prefix, AConfig.Limits.BodyBudget,
                  AConfig.Limits.BodyBudgetShare),
        MetricsAdmission(AConfig.Limits.MaxMetricsConnections, 0, AConfig.Limits.IPv6Prefix, 0,
                         100),
        FreeSpaces(ARouter, AConfig.Limits.MinFreeSpace) {}

  const TServerLimits Limits;
  const TAnswerPolicy Answers;
  const TAccessPolicy Access;
  const TCredentialStore* const Credentials;  // null: writes need none
  const TGatePolicy Gate{Access, Answers.Cors, Credentials};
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

  // Runs `ACall` on the save pool, counted as a call away, with `ALoop` kept running meanwhile.
  template <class TCall>
  void OnPool(const TLoop& ALoop, TCall&& ACall) {
    asio::post(SavePool, [&Calls = CallsAway, Call = std::forward<TCall>(ACall),
                          Work = asio::make_work_guard(ALoop)]() mutable {
      TAwayCall Away(Calls);
      Call();
    });
  }

  // The batch of `ALoop`, or null without an access log.
  TLogBatch* LogBatchOf(const asio::execution_context& ALoop) {
    auto Found = LogBatches.find(&ALoop);
    return Found == LogBatches.end() ? nullptr : &Found->second;
  }

  TAdmission Admission;
  // The metrics listener's connections, capped apart so that they neither take the main caps
  // nor get past a cap; they hold no body.
  TAdmission MetricsAdmission;
  TFreeSpaces FreeSpaces;  // of the stores the routes write to
  // Calls on the save pool that have not returned: at the stop they are what may hang.
  std::atomic<unsigned> CallsAway{0};
  std::mutex Lock;  // of the registry
  std::unordered_map<const TSession*, std::weak_ptr<TSession>> Sessions;

  // Enters `ASession` in the registry, and takes it out.
  void Enter(const TSession* ASession, std::weak_ptr<TSession> AWeak) {
    std::lock_guard Guard(Lock);
    Sessions.emplace(ASession, std::move(AWeak));
  }
  void Leave(const TSession* ASession) {
    std::lock_guard Guard(Lock);
    Sessions.erase(ASession);
  }
};

// One connection: reads requests one after the other, answers each, and closes on error,
// timeout, "Connection: close" or shutdown. Every handler runs on the session's event loop and
// holds the session alive through `shared_from_this`.
class TSession : public std::enable_shared_from_this<TSession> {
 public:
  // `ARouter` and `AAdmission`: the routes and the connection caps of the listener that took the
  // connection. `AMetrics` counts the session's requests; null when they are not counted.
  TSession(TSocket ASocket, asio::ip::address AAddress, TShared& AShared,
           const TListenerRouter& ARouter, TAdmission& AAdmission, TMetrics* AMetrics)
      : FSocket(std::move(ASocket)),
        FTimer(FSocket.get_executor()),
        FShared(AShared),
        FAdmission(AAdmission),
        FAddress(AAddress),
        FRouter(ARouter),
        FMetrics(AMetrics),
        FPace(AShared.Limits.BodyIdle, AShared.Limits.MinBodyRate, AShared.Limits.BodyRateWindow),
        FLogBatch(AShared.LogBatchOf(FSocket.get_executor().context())),
        FBuffer(FShared.Limits.MaxHeader + FShared.Limits.ReadBuffer) {
    FBuffer.reserve(FShared.Limits.ReadBuffer);
    if (FMetrics) FMetrics->ConnectionOpened();
  }

  ~TSession() {
    if (FMetrics) FMetrics->ConnectionClosed();
    FAdmission.Release(FAddress);
    FShared.Leave(this);
  }

  // Enters the session in the registry, on the accept strand, so the connection cap counts it
  // before its loop starts it.
  void Register() {
    FAdmission.Admit(FAddress);
    FShared.Enter(this, weak_from_this());
  }

  // Runs on the session's loop.
  void Start() {
    beast::error_code Ignored;
    FSocket.set_option(tcp::no_delay(true), Ignored);
    FSocket.non_blocking(true, Ignored);
    auto Remote = FSocket.remote_endpoint(Ignored);
    FRemote = Ignored ? "-" : EndpointText(Remote);
    FIncoming.emplace(FRemote);
    ReadHeader();
  }

  TLoop GetExecutor() { return FSocket.get_executor(); }

  // The server is stopping: a connection that is between requests or still receiving a
  // header closes now; one receiving a body, or sending an answer, has until the stop deadline
  // to finish it; one whose endpoint is still running closes after answering, within the
  // deadline too.
  void Stop() {
    if (FPhase == TPhase::WaitingForRequest || FPhase == TPhase::ReadingHeader) return Close();
    FStopAt = TClock::now() + FShared.Limits.StopDeadline;
    if (FPhase == TPhase::ReadingBody) ArmBody();
    if (FPhase == TPhase::Writing) ArmAt(std::min(FTimer.Deadline(), FStopAt));
  }

 private:
  // Answering: the endpoint runs, nobody is waited on; Writing: the answer leaves.
  enum class TPhase {
    WaitingForRequest,
    ReadingHeader,
    ReadingBody,
    Answering,
    Writing,
    Closing,
    Closed
  };

  // --- timeouts: one lazy timer per session, re-armed before every wait on the client ---

  void Arm(TClock::duration ATimeout) { ArmAt(TClock::now() + ATimeout); }
  void ArmAt(TClock::time_point ADeadline) { FTimer.ArmAt(ADeadline, *this); }
  void Disarm() { FTimer.Disarm(); }

  // Before a write: the client must take bytes within the write timeout, and, once a stop has
  // begun, be done by the stop deadline.
  void ArmWrite() { ArmAt(std::min(TClock::now() + FShared.Limits.WriteIdle, FStopAt)); }

  // While a body arrives, the timer fires when its pace is next due a look, or at the stop
  // deadline.
  void ArmBody() { ArmAt(std::min(FPace.NextLook(), FStopAt)); }

  // The deadline of the wait on the client has passed.
  friend class TLazyTimer<TSession, TLoop>;
  void OnTimeout() {
    const auto Now = TClock::now();
    if (FPhase == TPhase::ReadingBody && Now < FStopAt) {
      switch (FPace.Look(Now)) {
        case TBodyPace::TVerdict::Going:
          return ArmBody();
        case TBodyPace::TVerdict::TooSlow:
          return RefuseTooSlow();
        case TBodyPace::TVerdict::Retry:
          return FEx->Incoming.Head.Chunked ? ReadChunks() : ReadBody();
        case TBodyPace::TVerdict::NoBudget:
          return Refuse(OverBudget(FEx->Incoming.Head.Length, FEx->Hold.MostPerClient()));
        case TBodyPace::TVerdict::Idle:
          break;
      }
    }
    if (FPhase == TPhase::ReadingBody && Now >= FStopAt)
      spdlog::info("{}: closed at the stop deadline while its body was still arriving", FRemote);
    if (FPhase == TPhase::Writing && Now >= FStopAt)
      spdlog::info("{}: closed at the stop deadline while its answer was still leaving", FRemote);
    spdlog::debug("{}: timed out", FRemote);
    if (FMetrics && (FPhase == TPhase::ReadingHeader || FPhase == TPhase::ReadingBody))
      FMetrics->Refused(RefusalRow(TRefusalKind::Timeout).Label);
    Close();
  }

  // A body that came slower than the minimum rate over a window is answered 408 and the
  // connection closed.
  void RefuseTooSlow() {
    beast::error_code Ignored;
    FSocket.cancel(Ignored);  // the pending read ends; its handler sees the new phase
    Refuse(TooSlow(FShared.Limits.MinBodyRate,
                   static_cast<std::uint64_t>(FShared.Limits.BodyRateWindow.count())));
  }

  void Close() {
    beast::error_code Ignored;
    FSocket.shutdown(tcp::socket::shutdown_both, Ignored);
    FSocket.close(Ignored);
    FTimer.Cancel();  // the wait holds the session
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
    FEx.emplace(*FIncoming, FAddress, FShared.Admission, FShared.Limits, FMetrics);
    ArmAt(FEx->Start + FShared.Limits.HeaderDeadline);  // for the whole block, not per read
    ParseHeader();
  }

  // Gives the parser what the buffer holds past what it took already, and reads more until the
  // header block is complete. The parser may take the start line and still want more (a read
  // that ended right after it): those bytes stay in the buffer, for the record, but are not
  // given again.
  void ParseHeader() {
    if (FBuffer.size() > FEx->HeaderParsed) {
      beast::error_code Error;
      FEx->HeaderParsed += FEx->Parser.put(FBuffer.data() + FEx->HeaderParsed, Error);
      if (Error != http::error::need_more) return OnHeader(Error, FEx->HeaderParsed);
    }
    const std::size_t Room =
        std::min(FShared.Limits.ReadBuffer, FBuffer.max_size() - FBuffer.size());
    if (Room == 0) return OnHeader(http::error::header_limit, 0);
    FSocket.async_read_some(
        FBuffer.prepare(Room),
        [Self = shared_from_this()](beast::error_code AError, std::size_t ACount) {
          if (Self->FPhase != TPhase::ReadingHeader) return;
          if (AError) return Self->Close();  // the client went away or the deadline passed
          Self->FBuffer.commit(ACount);
          Self->ParseHeader();
        });
  }

  // The parser is done with the header block, the first `AUsed` bytes of the buffer: the
  // request record is read from it before the buffer lets go of it, then checked and routed.
  void OnHeader(beast::error_code AError, std::size_t AUsed) {
    auto Refusal = FEx->ReadHead(AError, FBuffer, AUsed, FShared.Limits);
    if (AError || Refusal) return Refuse(Refusal);
    const TRequestHead& Head = FEx->Incoming.Head;
    FKeepAlive = Head.KeepAlive;
    FEx->Routed = FRouter.Route(FEx->Incoming);
    // Who may send it and whether its body has room are known from the head: a refusal goes out
    // before 100 Continue and before the body takes any of the budget.
    const TGate Gate =
        FEx->Gate(FShared.Gate, FRouter.Main(), FShared.FreeSpaces, FShared.Limits, FMetrics);
    if (Gate.ReadAgain) asio::post(FShared.SavePool, [Store = Gate.ReadAgain] { Store->Read(); });
    FPhase = TPhase::ReadingBody;
    if (Gate.Kind == TGate::TKind::Refuse) return Refuse(Gate.Refusal);
    if (Gate.Kind == TGate::TKind::Answer) return Answer(std::move(*FEx->Routed.Answer), true);
    if (Gate.Kind == TGate::TKind::Dispatch) return Dispatch();
    if (auto Failed = FEx->StartBody(FBuffer, FShared.Limits))
      return Answer(std::move(*Failed), true);
    FEx->InFlight.Hold(FEx->BodyOffset);
    if (Head.Chunked) return ContinueThen(Gate.Continue, &TSession::ReadChunks);
    if (FEx->BodyOffset == FEx->BodyLength) return Dispatch();
    ContinueThen(Gate.Continue, &TSession::ReadBody);
  }

  // Answers "Expect: 100-continue" before the body is read, then goes on with `ANext`.
  void ContinueThen(bool AContinue, void (TSession::*ANext)()) {
    FPace.Start(TClock::now());
    if (!AContinue) return (this->*ANext)();
    static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
    ArmWrite();
    asio::async_write(FSocket, asio::buffer(CONTINUE.data(), CONTINUE.size()),
                      [Self = shared_from_this(), ANext](beast::error_code AError, std::size_t) {
                        if (Self->FPhase != TPhase::ReadingBody) return;
                        if (AError) return Self->Close();
                        Self->FPace.Start(TClock::now());
                        ((*Self).*ANext)();
                      });
  }

  // Reads no further than the budget held, so that every byte in has been paid for. A body
  // whose next bytes have no budget is not read until they do (the timer tries again), and is
  // answered 503 when they do not within the idle timeout.
  void ReadBody() {
    if (FEx->BodyOffset == FEx->BodyLength) return Dispatch();
    const std::uint64_t Room = FEx->Hold.ReadRoom(FEx->BodyOffset, FEx->BodyLength);
    FPace.Budgeted(Room > 0, TClock::now());
    ArmBody();
    if (Room == 0) return;
    rtl::TMemoryStream& Body = FEx->Incoming.Request.GetBody().GetStream();
    Body.PrepareWrite(static_cast<std::int64_t>(FEx->BodyOffset + Room));
    FSocket.async_read_some(asio::buffer(static_cast<char*>(Body.Memory()) + FEx->BodyOffset, Room),
                            beast::bind_front_handler(&TSession::OnBody, shared_from_this()));
  }

  void OnBody(beast::error_code AError, std::size_t ACount) {
    if (FPhase != TPhase::ReadingBody) return;
    if (AError) return Close();  // the client gave up in the middle of the body
    const std::uint64_t Arrived = FEx->BodyOffset += ACount;
    FEx->InFlight.Hold(Arrived);
    FPace.Arrived(ACount, TClock::now());
    ReadBody();
  }

  // A read decodes at most what the buffer holds, a read's worth, which is held before it.
  void ReadChunks() {
    const bool Budgeted = FEx->Hold.Ahead(FEx->BodyHeld(), FEx->Hold.MostPerClient());
    FPace.Budgeted(Budgeted, TClock::now());
    ArmBody();
    if (!Budgeted) return;
    http::async_read_some(FSocket, FBuffer, FEx->Parser,
                          beast::bind_front_handler(&TSession::OnChunks, shared_from_this()));
  }

  void OnChunks(beast::error_code AError, std::size_t ACount) {
    if (FPhase != TPhase::ReadingBody) return;
    if (AError) {
      auto Failed = FEx->ChunksFailed(AError, FBuffer, FShared.Limits);
      return Failed ? Answer(std::move(*Failed), true) : Close();
    }
    FPace.Arrived(ACount, TClock::now());
    // The stream holds what was decoded so far; the budget follows it.
    const std::uint64_t Held = FEx->BodyHeld();
    if (!FEx->Hold.Cover(Held)) return Refuse(OverBudget(Held, FEx->Hold.MostPerClient()));
    FEx->InFlight.Hold(Held);
    if (!FEx->Parser.is_done()) return ReadChunks();
    Dispatch();
  }

  // --- answering ---

  // The request goes where it was routed. While a pool thread runs its endpoint, the loop
  // leaves `FEx` (the request record and what is lent to the endpoint) alone: it reads it again
  // only once the answer has been posted back.
  void Dispatch() {
    Disarm();  // an endpoint may take its time; the client is not waited on meanwhile
    FPhase = TPhase::Answering;
    FEx->NoteRoute(FMetrics);
    if (FEx->Routed.Answer) return Answer(std::move(*FEx->Routed.Answer), false);
    const TRoute& Route = *FEx->Routed.Route;
    if (auto Done = FShared.Places.CallOnLoop(Route, FEx->Incoming, FShared.DirectorySyncs))
      return Answer(std::move(*Done), false);
    OnPool([Self = shared_from_this(), &Route]() mutable {
      TAnswer Result =
          Self->FShared.Places.CallOnPool(Route, Self->FEx->Incoming, Self->FShared.DirectorySyncs);
      auto Loop = Self->FSocket.get_executor();
      asio::post(Loop, [Self = std::move(Self), Result = std::move(Result)]() mutable {
        Self->Answer(std::move(Result), false);
      });
    });
  }

  // The host refuses the request with the table's answer, or, given none, closes at once; the
  // connection closes after the answer, since what follows in the input cannot be trusted to
  // start a request.
  void Refuse(const std::optional<TRefusal>& ARefusal) {
    if (!ARefusal) return Close();
    Answer(RefusalAnswer(*ARefusal), true);
  }

  // Plans the answer and sends it.
  void Answer(TAnswer AAnswer, bool ACloseAfter) {
    FEx->Answer.emplace(std::move(AAnswer));
    FPhase = TPhase::Writing;
    if (ACloseAfter || FShared.Stopping) FKeepAlive = false;
    FEx->Plan(FShared.Answers, FKeepAlive, FRemote, FPlan, FHead);
    if (FPlan.Body == TWirePlan::TBody::Text) return WriteSmall();
    WriteStreamHeader();
  }

  // Writes the header and the text body together.
  void WriteSmall() {
    ArmWrite();
    const std::array<asio::const_buffer, 2> Buffers{asio::buffer(FHead), asio::buffer(FPlan.Text)};
    asio::async_write(FSocket, Buffers,
                      [Self = shared_from_this(), Size = FPlan.Text.size()](
                          beast::error_code AError, std::size_t) {
                        if (Self->FPhase == TPhase::Closed) return;
                        if (!AError) Self->FEx->Bytes = Size;
                        Self->Finish(!AError);
                      });
  }

  // Writes the header, then the stream body the plan names, if any; a file's header may have
  // left with it already.
  void WriteStreamHeader() {
    FBody.Begin(FPlan.Body == TWirePlan::TBody::Stream ? FPlan.StreamLength : 0,
                FPlan.StreamOffset);
    const std::size_t Sent = FBody.LeadFile(*this, FHead);
    if (Sent == FHead.size()) return;
    ArmWrite();
    asio::async_write(FSocket, asio::buffer(FHead) + Sent,
                      [Self = shared_from_this()](beast::error_code AError, std::size_t) {
                        if (Self->FPhase == TPhase::Closed) return;
                        if (AError) return Self->Finish(false);
                        if (Self->FBody.Done()) return Self->Finish(true);
                        Self->FBody.Send(*Self);
                      });
  }

  // --- what the body sender calls ---
  friend class TBodySender<TSession>;

  TSocket& Socket() { return FSocket; }
  bool Closed() const { return FPhase == TPhase::Closed; }
  const TAnswer& SentAnswer() const { return *FEx->Answer; }
  void CountSent(std::uint64_t ABytes) { FEx->Bytes += ABytes; }
  const std::string& Remote() const { return FRemote; }
  std::string_view LoggedTarget() const { return FEx->Incoming.Head.LoggedTarget(); }
  // Runs `ACall` on the save pool, counted as a call away; the loop keeps running meanwhile.
  template <class TCall>
  void OnPool(TCall&& ACall) {
    FShared.OnPool(FSocket.get_executor(), std::forward<TCall>(ACall));
  }

  // The answer is out (or the client is gone): log it, free the request and the answer
  // (closing an answer's file), then read the next request or close.
  void Finish(bool AComplete) {
    FEx->Record(FLogBatch, FSocket.get_executor(), FMetrics, FRemote);
    // The response, emptied (its file closed), serves the next call; the request frees what it
    // held as the exchange goes.
    if (FEx->Answer && FEx->Answer->Response) {
      FEx->Answer->Response->Clear();
      FIncoming->Response = std::move(FEx->Answer->Response);
    }
    FEx.reset();
    FIncoming->Clear();
    FPlan.Text = std::string();  // a large text body is not kept for the next answer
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

  TSocket FSocket;
  TLazyTimer<TSession, TLoop> FTimer;
  TShared& FShared;
  TAdmission& FAdmission;  // the caps of the listener that took the connection
  const asio::ip::address FAddress;
  const TListenerRouter& FRouter;
  TMetrics* const FMetrics;    // null when not counted
  TBodyPace FPace;             // of the body arriving
  TLogBatch* const FLogBatch;  // this loop's access lines, or null without an access log
  TPhase FPhase = TPhase::ReadingHeader;
  std::string FRemote;
  beast::flat_buffer FBuffer;          // at most a header block and a read's worth
  std::optional<TIncoming> FIncoming;  // every request's record and objects, from `Start` on
  std::optional<TExchange> FEx;        // the request under way, held in place
  // Once a stop has begun: when a body still arriving or an answer still leaving is cut off.
  TClock::time_point FStopAt = TClock::time_point::max();
  bool FKeepAlive = false;
  TWirePlan FPlan;    // the answer's plan; its memory serves every answer
  std::string FHead;  // the answer's header block; its memory serves every answer
  TBodySender<TSession> FBody;
};

}  // namespace

struct TServer::TImpl {
  // One listening socket, with the routes its connections are served, the caps they are
  // admitted under and a timer for accepting again after a failure. The main listener's
  // connections are counted in the metrics; the metrics listener's have a small cap of their
  // own, so a scrape gets through to a full host and scrapers cannot fill it.
  struct TListener {
    TListener(const asio::strand<TLoop>& AStrand, const TListenerRouter& ARouter,
              TAdmission& AAdmission, bool AMain)
        : Acceptor(AStrand), Retry(AStrand), Router(ARouter), Admission(AAdmission), Main(AMain) {}
    tcp::acceptor Acceptor;
    asio::steady_timer Retry;
    const TListenerRouter Router;
    TAdmission& Admission;
    const bool Main;
  };

  TImpl(const TServerConfig& AConfig, const TRouter& ARouter)
      : Config(AConfig),
        Loops(MakeLoops(AConfig.Threads)),
        Shared(AConfig, ARouter),
        AcceptStrand(asio::make_strand(*Loops.front())),
        Main(AcceptStrand, TListenerRouter(ARouter, Shared.Draining), Shared.Admission, true),
        StopTimer(AcceptStrand),
        Signals(*Loops.front(), SIGINT, SIGTERM),
        Hangups(*Loops.front(), SIGHUP) {
    if (Config.AccessLog)
      for (auto& Loop : Loops) Shared.LogBatches.try_emplace(Loop.get(), *Config.AccessLog);
    if (Config.Metrics)
      MetricsListener.emplace(AcceptStrand, TListenerRouter(*Config.Metrics),
                              Shared.MetricsAdmission, false);
  }

  // SIGHUP: the access log reopens its file, which logrotate has moved away, and the credentials
  // are read again; a file that does not parse leaves its kind as it was.
  void WaitForHangup() {
    Hangups.async_wait([this](beast::error_code AError, int) {
      if (AError) return;
      if (Config.AccessLog) Config.AccessLog->Reopen();
      if (Config.Credentials) {
        const std::vector<std::string> Problems = Config.Credentials->Reload();
        for (const std::string& Problem : Problems) spdlog::error("{}", Problem);
        if (Problems.empty()) spdlog::info("reread the signing keys and write tokens");
      }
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
  TLoop NextLoop() {
    asio::io_context& Loop = *Loops[NextLoopIndex];
    NextLoopIndex = (NextLoopIndex + 1) % Loops.size();
    return Loop.get_executor();
  }

  // Takes the connections of `AListener` one after the other, on the accept strand.
  void Accept(TListener& AListener) {
    AListener.Acceptor.async_accept(NextLoop(), [this, &AListener](beast::error_code AError,
                                                                   TSocket ASocket) {
      if (AError == asio::error::operation_aborted || Shared.Stopping) return;
      if (AError) {
        // Out of descriptors, most likely: give the open connections a moment to close.
        AcceptFailed.Warn("accept failed: {}", AError.message());
        AListener.Retry.expires_after(std::chrono::milliseconds(50));
        AListener.Retry.async_wait([this, &AListener](beast::error_code AWaitError) {
          if (!AWaitError) Accept(AListener);
        });
        return;
      }
      beast::error_code Ignored;
      const asio::ip::address Address = ASocket.remote_endpoint(Ignored).address();
      if (auto Why = AListener.Admission.Refusal(Address)) {
        Refused.Warn("refused a connection{}: {}", AListener.Main ? "" : " to the metrics", *Why);
        if (Shared.Metrics)
          Shared.Metrics->Refused(
              RefusalRow(AListener.Main ? TRefusalKind::ConnectionCap : TRefusalKind::MetricsCap)
                  .Label);
        ASocket.close(Ignored);
      } else {
        // The session starts on its own loop, where all its handlers run.
        auto Session = std::make_shared<TSession>(std::move(ASocket), Address, Shared,
                                                  AListener.Router, AListener.Admission,
                                                  AListener.Main ? Shared.Metrics : nullptr);
        Session->Register();
        asio::post(Session->GetExecutor(), [Session] { Session->Start(); });
      }
      Accept(AListener);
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
    for (TListener* Listener : {&Main, MetricsListener ? &*MetricsListener : nullptr}) {
      if (!Listener) continue;
      Listener->Acceptor.close(Ignored);
      Listener->Retry.cancel();
    }
    StopTimer.cancel();
    // From now on a stop signal has its default effect: the process ends at once. The wait for
    // a second signal during the stop delay ends too, or it would keep loop 0 running for good.
    Signals.cancel(Ignored);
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
    {
      std::lock_guard Guard(EndLock);
      StopBegan = TClock::now();
    }
    EndChanged.notify_all();
  }

  // Runs on a thread of its own until `Run` is done. A call into the store that hangs (a
  // mount whose server is gone) holds its pool thread, and its session, for as long as it
  // hangs; it may hang in a module's code, so neither the pool nor the modules can be finished
  // while it does. When calls are still on the pool at the stop deadline and a grace after it,
  // the process therefore ends there, with status 1, as a stop has to end.
  void WatchTheStop() {
    std::unique_lock Lock(EndLock);
    EndChanged.wait(Lock, [this] { return Ended || StopBegan; });
    const auto Limit = *StopBegan + Config.Limits.StopDeadline + CALL_GRACE;
    if (EndChanged.wait_until(Lock, Limit, [this] { return Ended; })) return;
    if (const unsigned Away = Shared.CallsAway) {
      spdlog::error(
          "stopping: {} calls on the store have not returned {} s after the stop "
          "deadline; ending without them and without finalizing the modules",
          Away, CALL_GRACE.count());
      spdlog::default_logger()->flush();
      std::_Exit(1);
    }
    EndChanged.wait(Lock, [this] { return Ended; });
  }

  const TServerConfig Config;
  std::vector<std::unique_ptr<asio::io_context>> Loops;
  std::size_t NextLoopIndex = 0;  // used on the accept strand only
  // Keeps every loop running while it has no connection, until the server stops.
  std::vector<asio::executor_work_guard<TLoop>> LoopsKept;
  TShared Shared;
  asio::strand<TLoop> AcceptStrand;
  TListener Main;
  std::optional<TListener> MetricsListener;  // with --metrics-listen
  asio::steady_timer StopTimer;
  asio::signal_set Signals;
  TThrottledWarning AcceptFailed;
  TThrottledWarning Refused;
  asio::signal_set Hangups;
  std::mutex EndLock;  // of the two below
  std::condition_variable EndChanged;
  std::optional<TClock::time_point> StopBegan;
  bool Ended = false;  // `Run` is done with the loops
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
  Listen(FImpl->Main.Acceptor, AConfig.Address, AConfig.Port);
  if (FImpl->MetricsListener)
    Listen(FImpl->MetricsListener->Acceptor, AConfig.MetricsAddress, AConfig.MetricsPort);
}

TServer::~TServer() = default;

std::string TServer::Url() const {
  beast::error_code Ignored;
  return "http://" + EndpointText(FImpl->Main.Acceptor.local_endpoint(Ignored));
}

std::string TServer::MetricsUrl() const {
  if (!FImpl->MetricsListener) return "";
  beast::error_code Ignored;
  return "http://" + EndpointText(FImpl->MetricsListener->Acceptor.local_endpoint(Ignored)) +
         std::string(METRICS_PATH);
}

void TServer::Run() {
  TImpl& I = *FImpl;
  for (auto& Loop : I.Loops) I.LoopsKept.push_back(asio::make_work_guard(*Loop));
  asio::post(I.AcceptStrand, [&I] { I.Accept(I.Main); });
  if (I.MetricsListener) asio::post(I.AcceptStrand, [&I] { I.Accept(*I.MetricsListener); });
  I.WaitForHangup();
  I.Signals.async_wait([&I](beast::error_code AError, int) {
    if (!AError) asio::post(I.AcceptStrand, [&I] { I.BeginStop(); });
  });
  std::thread Watch([&I] { I.WatchTheStop(); });
  std::vector<std::thread> Threads;
  for (std::size_t N = 1; N < I.Loops.size(); ++N)
    Threads.emplace_back([Loop = I.Loops[N].get()] { Loop->run(); });
  I.Loops.front()->run();
  for (std::thread& T : Threads) T.join();
  // Every call on the pool keeps its session's loop running, so none is left by now.
  {
    std::lock_guard Guard(I.EndLock);
    I.Ended = true;
  }
  I.EndChanged.notify_all();
  Watch.join();
  I.Shared.SavePool.join();
}

}  // namespace QuarnelHost
