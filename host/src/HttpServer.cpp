// The HTTP/1.1 server on Boost.Beast and Boost.Asio. Beast parses request headers (and
// chunked bodies) and serializes answer headers; the session loop, the limits and the
// timeouts are the host's own. Each I/O thread runs an event loop of its own, and a connection
// lives on one loop for its whole life, so a session's handlers never meet on two threads and
// need no strand. A GET endpoint whose calls prove quick (opening a file, looking at it) runs
// right on the loop; every other call may wait on the disk (a save syncs) and runs on the save
// pool, a pool sized for waiting, which posts its answer back to the session's loop.
#include "HttpServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spdlog/spdlog.h>
#include <sys/sendfile.h>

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

#include "AccessLog.h"
#include "AnswerPlan.h"
#include "Dispatch.h"
#include "HostRoutes.h"
#include "Notify.h"
#include "RequestChecks.h"
#include "rtl/SysUtils.h"

namespace QuarnelHost {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using TClock = std::chrono::steady_clock;

// Largest block read from a stream that is not a file, and largest share of a file sent before
// the session lets other work on its thread run.
constexpr std::size_t STREAM_BLOCK = 64 * 1024;
constexpr std::int64_t SENDFILE_TURN = 4 * 1024 * 1024;

// A chunked request body, appended to the request's memory stream as the parser decodes it.
// The stream is set into the message once the header is read, before any body byte arrives.
// Beast's reader reports by error code, so a failure to grow the stream (memory running out)
// is kept here and answered by the session.
struct TStreamBody {
  struct value_type {
    rtl::TMemoryStream* Stream = nullptr;
    std::exception_ptr Failure;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& ABody) : FBody(ABody) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& AError) { AError = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& ABuffers, beast::error_code& AError) {
      std::size_t Count = 0;
      AError = {};
      try {
        for (auto Buffer : beast::buffers_range_ref(ABuffers)) {
          FBody.Stream->WriteBuffer(Buffer.data(), static_cast<std::int64_t>(Buffer.size()));
          Count += Buffer.size();
        }
      } catch (...) {
        FBody.Failure = std::current_exception();
        AError = make_error_code(boost::system::errc::not_enough_memory);
      }
      return Count;
    }

    void finish(beast::error_code& AError) { AError = {}; }

   private:
    value_type& FBody;
  };
};

using TParser = http::request_parser<TStreamBody>;
using TSmallResponse = http::response<http::span_body<const char>>;

// The header of an answer whose body the session sends itself, with its serializer.
struct THeadOnly {
  THeadOnly() : Serializer(Message) {}
  http::response<http::empty_body> Message;
  http::response_serializer<http::empty_body> Serializer;
};

bool IsHttpError(const beast::error_code& AError) {
  return AError.category() == http::make_error_code(http::error::bad_method).category();
}

std::string EndpointText(const tcp::endpoint& AEndpoint) {
  std::string Address = AEndpoint.address().to_string();
  if (AEndpoint.address().is_v6()) Address = "[" + Address + "]";
  return Address + ":" + std::to_string(AEndpoint.port());
}

// A warning that may repeat many times a second (a connection flood, descriptors running out)
// goes to the log at most once per interval, with the count of the ones left out. Used by one
// thread (the accept strand).
class TThrottledWarning {
 public:
  template <class... TArgs>
  void Warn(spdlog::format_string_t<TArgs...> AFormat, TArgs&&... AArgs) {
    const auto Now = TClock::now();
    if (Now < FNext) {
      ++FSuppressed;
      return;
    }
    if (FSuppressed > 0)
      spdlog::warn("({} more like the next one in the last {} s)", FSuppressed, INTERVAL.count());
    spdlog::warn(AFormat, std::forward<TArgs>(AArgs)...);
    FSuppressed = 0;
    FNext = Now + INTERVAL;
  }

 private:
  static constexpr std::chrono::seconds INTERVAL{10};
  TClock::time_point FNext{};
  std::size_t FSuppressed = 0;
};

class TSession;

// What every session shares: the configuration, the routes, the save pool, and the registry
// of open sessions that the shutdown walks.
struct TShared {
  TShared(const TServerConfig& AConfig, const TRouter& ARouter)
      : Limits(AConfig.Limits),
        Answers(AConfig.Answers),
        Router(ARouter),
        Places(ARouter),
        SavePool(AConfig.SaveThreads),
        AccessLog(AConfig.AccessLog) {}

  const TServerLimits Limits;
  const TAnswerPolicy Answers;
  const TRouter& Router;
  TCallPlaces Places;
  asio::thread_pool SavePool;
  std::atomic<bool> Stopping{false};
  std::atomic<bool> Draining{false};  // a stop has begun: /health answers 503
  TAccessLog* const AccessLog;

  std::mutex Lock;
  std::unordered_map<const TSession*, std::weak_ptr<TSession>> Sessions;

  std::size_t SessionCount() {
    std::lock_guard Guard(Lock);
    return Sessions.size();
  }
};

// One connection: reads requests one after the other, answers each, and closes on error,
// timeout, "Connection: close" or shutdown. Every handler runs on the session's event loop and
// holds the session alive through `shared_from_this`.
class TSession : public std::enable_shared_from_this<TSession> {
 public:
  TSession(tcp::socket ASocket, TShared& AShared)
      : FSocket(std::move(ASocket)), FTimer(FSocket.get_executor()), FShared(AShared) {
    FBuffer.reserve(FShared.Limits.ReadBuffer);
  }

  ~TSession() {
    std::lock_guard Guard(FShared.Lock);
    FShared.Sessions.erase(this);
  }

  // Enters the session in the registry, on the accept strand, so the connection cap counts it
  // before its loop starts it.
  void Register() {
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

  tcp::socket::executor_type GetExecutor() { return FSocket.get_executor(); }

  // The server is stopping: a connection that is between requests or still receiving a
  // header closes now; one with a request under way closes after answering it.
  void Stop() {
    if (FPhase == TPhase::WaitingForRequest || FPhase == TPhase::ReadingHeader) Close();
  }

 private:
  enum class TPhase { WaitingForRequest, ReadingHeader, ReadingBody, Answering, Closing, Closed };

  // --- timeouts: one timer per session, re-armed before every wait on the client ---

  void Arm(TClock::duration ATimeout) {
    FTimer.expires_after(ATimeout);
    FTimer.async_wait(beast::bind_front_handler(&TSession::OnTimer, shared_from_this()));
  }

  void Disarm() { FTimer.expires_at(TClock::time_point::max()); }

  void OnTimer(beast::error_code AError) {
    // A wait that was re-armed or disarmed after it fired leaves the expiry in the future.
    if (AError || FTimer.expiry() > TClock::now() || FPhase == TPhase::Closed) return;
    spdlog::debug("{}: timed out", FRemote);
    Close();
  }

  void Close() {
    beast::error_code Ignored;
    FSocket.shutdown(tcp::socket::shutdown_both, Ignored);
    FSocket.close(Ignored);
    Disarm();
    FPhase = TPhase::Closed;
  }

  // --- reading a request ---

  void WaitForRequest() {
    FPhase = TPhase::WaitingForRequest;
    if (FBuffer.size() > 0) return ReadHeader();  // the client sent its next request already
    Arm(FShared.Limits.KeepAliveIdle);
    FSocket.async_wait(tcp::socket::wait_read,
                       [Self = shared_from_this()](beast::error_code AError) {
                         if (AError || Self->FPhase != TPhase::WaitingForRequest)
                           return Self->Close();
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
    Arm(FShared.Limits.HeaderDeadline);  // for the whole header block, not per read
    http::async_read_header(FSocket, FBuffer, *FParser,
                            beast::bind_front_handler(&TSession::OnHeader, shared_from_this()));
  }

  void OnHeader(beast::error_code AError, std::size_t) {
    if (FPhase == TPhase::Closed) return;
    const auto& Message = FParser->get();
    FLogMethod = std::string(Message.method_string());
    FLogTarget = std::string(Message.target());
    FLogReferer = std::string(Message[http::field::referer]);
    FLogAgent = std::string(Message[http::field::user_agent]);
    if (AError == http::error::header_limit)
      return HostError(431, "Request Header Fields Too Large",
                       "the request header is larger than " +
                           std::to_string(FShared.Limits.MaxHeader) + " bytes");
    if (AError == http::error::body_limit) return BodyTooLarge();
    if (AError && IsHttpError(AError) && AError != http::error::end_of_stream &&
        AError != http::error::partial_message)
      return HostError(400, "Bad Request", "the request is malformed: " + AError.message());
    if (AError) return Close();  // the client went away or the header deadline passed
    if (auto Problem = HostFieldProblem(Message)) return HostError(400, "Bad Request", *Problem);

    FKeepAlive = Message.keep_alive();
    FVersion = Message.version();
    FIncoming = std::make_unique<TIncoming>(FRemote);
    FIncoming->Method = FLogMethod;
    FIncoming->Target = FLogTarget;
    Host::TEndpointRequest& Request = FIncoming->Request;
    Request.SetMethodString(FLogMethod);
    Request.SetServerHost(std::string(Message[http::field::host]));
    Request.GetBody().SetFormLimits(FShared.Limits.Form);
    Host::TEndpointHeaders& Headers = Request.GetHeaders();
    for (const auto& Field : Message) {
      std::string Earlier = Headers.GetValue(Field.name_string());
      Headers.SetValue(Field.name_string(), Earlier.empty()
                                                ? std::string(Field.value())
                                                : Earlier + ", " + std::string(Field.value()));
    }
    FPhase = TPhase::ReadingBody;
    rtl::TMemoryStream& Body = Request.GetBody().GetStream();
    if (FParser->chunked()) {
      FParser->get().body().Stream = &Body;
      return ContinueThen(&TSession::ReadChunks);
    }
    std::uint64_t Length = FParser->content_length().value_or(0);
    if (Length == 0) return Dispatch();
    if (Length > FShared.Limits.MaxBody) return BodyTooLarge();
    // A size the stream cannot hold is as final as one over the limit.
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
    FBodyLength = Length;
    if (FBodyOffset == FBodyLength) return Dispatch();
    ContinueThen(&TSession::ReadBody);
  }

  // Why the request's Host fields are refused (RFC 9112 section 3.2), or nullopt: an HTTP/1.1
  // request names exactly one valid host; HTTP/1.0 may name none.
  static std::optional<std::string> HostFieldProblem(const http::request_header<>& AMessage) {
    auto [First, Last] = AMessage.equal_range(http::field::host);
    if (First == Last)
      return AMessage.version() >= 11
                 ? std::optional<std::string>("an HTTP/1.1 request must have a Host field")
                 : std::nullopt;
    if (std::next(First) != Last) return "the request has more than one Host field";
    if (!IsValidHostValue(First->value()))
      return "the Host field is not a host name with an optional port";
    return std::nullopt;
  }

  // Answers "Expect: 100-continue" before the body is read, then goes on with `ANext`.
  void ContinueThen(void (TSession::*ANext)()) {
    const auto& Message = FParser->get();
    if (FVersion < 11 || !beast::iequals(Message[http::field::expect], "100-continue"))
      return (this->*ANext)();
    static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
    Arm(FShared.Limits.WriteIdle);
    asio::async_write(FSocket, asio::buffer(CONTINUE.data(), CONTINUE.size()),
                      [Self = shared_from_this(), ANext](beast::error_code AError, std::size_t) {
                        if (Self->FPhase == TPhase::Closed) return;
                        if (AError) return Self->Close();
                        ((*Self).*ANext)();
                      });
  }

  void ReadBody() {
    if (FBodyOffset == FBodyLength) return Dispatch();
    Arm(FShared.Limits.BodyIdle);
    auto* Memory = static_cast<char*>(FIncoming->Request.GetBody().GetStream().Memory());
    FSocket.async_read_some(asio::buffer(Memory + FBodyOffset, FBodyLength - FBodyOffset),
                            beast::bind_front_handler(&TSession::OnBody, shared_from_this()));
  }

  void OnBody(beast::error_code AError, std::size_t ACount) {
    if (FPhase == TPhase::Closed) return;
    if (AError) return Close();  // the client gave up in the middle of the body
    FBodyOffset += ACount;
    ReadBody();
  }

  void ReadChunks() {
    Arm(FShared.Limits.BodyIdle);
    http::async_read_some(FSocket, FBuffer, *FParser,
                          beast::bind_front_handler(&TSession::OnChunks, shared_from_this()));
  }

  void OnChunks(beast::error_code AError, std::size_t) {
    if (FPhase == TPhase::Closed) return;
    if (AError == http::error::body_limit) return BodyTooLarge();
    if (auto Failure = FParser->get().body().Failure)
      return Answer(AnswerForException(Failure, Where(*FIncoming)), true);
    if (AError && IsHttpError(AError) && AError != http::error::end_of_stream &&
        AError != http::error::partial_message)
      return HostError(400, "Bad Request", "the chunked body is malformed: " + AError.message());
    if (AError) return Close();
    if (!FParser->is_done()) return ReadChunks();
    Dispatch();
  }

  // --- answering ---

  void Dispatch() {
    Disarm();  // an endpoint may take its time; the client is not waited on meanwhile
    FPhase = TPhase::Answering;
    if (auto Own = HostRoute(*FIncoming, FShared.Draining)) return Answer(std::move(*Own), false);
    TRouted Routed = RouteRequest(FShared.Router, *FIncoming);
    if (!Routed.Route) return Answer(std::move(*Routed.Answer), false);
    const TRoute& Route = *Routed.Route;
    if (FShared.Places.OnLoop(Route)) {
      const auto Begun = TClock::now();
      TAnswer Result = CallEndpoint(Route, *FIncoming);
      FShared.Places.Record(Route, true, TClock::now() - Begun);
      return Answer(std::move(Result), false);
    }
    asio::post(FShared.SavePool, [Self = shared_from_this(), &Route,
                                  Work = asio::make_work_guard(FSocket.get_executor())]() mutable {
      const auto Begun = TClock::now();
      TAnswer Result = CallEndpoint(Route, *Self->FIncoming);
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

  // The request fields that shape the answer: from the request lent to the endpoint, or, for
  // an answer given before there is one, from what the parser has read.
  TRequestFacts RequestFacts() const {
    TRequestFacts Facts;
    Facts.Method = FLogMethod;
    auto Field = [this](http::field AField) -> std::string {
      if (FIncoming) return FIncoming->Request.GetHeaders().GetValue(http::to_string(AField));
      return FParser ? std::string(FParser->get()[AField]) : std::string();
    };
    Facts.Origin = Field(http::field::origin);
    Facts.AccessControlRequestMethod = Field(http::field::access_control_request_method);
    Facts.AccessControlRequestHeaders = Field(http::field::access_control_request_headers);
    Facts.IfMatch = Field(http::field::if_match);
    Facts.IfNoneMatch = Field(http::field::if_none_match);
    Facts.IfModifiedSince = Field(http::field::if_modified_since);
    Facts.IfUnmodifiedSince = Field(http::field::if_unmodified_since);
    Facts.Range = Field(http::field::range);
    Facts.IfRange = Field(http::field::if_range);
    return Facts;
  }

  template <class TMessage>
  void SetHeader(TMessage& AMessage) {
    AMessage.result(static_cast<unsigned>(FPlan->Status));
    AMessage.version(FVersion);
    for (const auto& [Name, Value] : FPlan->Fields) AMessage.insert(Name, Value);
    if (FPlan->ContentLength) AMessage.content_length(*FPlan->ContentLength);
    AMessage.keep_alive(FKeepAlive);
  }

  // Plans the answer and sends it.
  void Answer(TAnswer AAnswer, bool ACloseAfter) {
    FAnswer.emplace(std::move(AAnswer));
    FPhase = TPhase::Answering;
    if (ACloseAfter || FShared.Stopping) FKeepAlive = false;
    FBytes = 0;
    FPlan.emplace(PlanAnswer(*FAnswer, RequestFacts(), FShared.Answers, std::time(nullptr)));
    for (const std::string& Name : FPlan->Dropped)
      spdlog::warn("{}: dropped an answer header field that may not be sent: {}", FRemote,
                   EscapeForLog(Name));
    if (FPlan->Body == TWirePlan::TBody::Text) return WriteSmall();
    WriteStreamHeader();
  }

  void WriteSmall() {
    FSmall.emplace();
    SetHeader(*FSmall);
    FSmall->body() = {FPlan->Text.data(), FPlan->Text.size()};
    Arm(FShared.Limits.WriteIdle);
    http::async_write(FSocket, *FSmall,
                      [Self = shared_from_this(), Size = FPlan->Text.size()](
                          beast::error_code AError, std::size_t) {
                        if (Self->FPhase == TPhase::Closed) return;
                        if (!AError) Self->FBytes = Size;
                        Self->Finish(!AError);
                      });
  }

  // Holds back partial segments while set, so a file answer's header leaves in one segment
  // with the file's first bytes instead of a segment of its own.
  void Cork(bool AOn) {
    if (FCorked == AOn) return;
    const int Value = AOn ? 1 : 0;
    ::setsockopt(FSocket.native_handle(), IPPROTO_TCP, TCP_CORK, &Value, sizeof Value);
    FCorked = AOn;
  }

  // Writes the header alone, then the stream body the plan names, if any.
  void WriteStreamHeader() {
    FHead.emplace();
    SetHeader(FHead->Message);
    FRemaining = FPlan->Body == TWirePlan::TBody::Stream ? FPlan->StreamLength : 0;
    FFileOffset = FPlan->StreamOffset;
    if (FRemaining > 0 && FAnswer->FileHandle >= 0) Cork(true);
    Arm(FShared.Limits.WriteIdle);
    http::async_write_header(FSocket, FHead->Serializer,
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
                    E.what());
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
    Cork(false);
    if (FShared.AccessLog)
      FShared.AccessLog->Write({FRemote, FLogMethod, FLogTarget, FVersion, FAnswer->Status, FBytes,
                                FLogReferer, FLogAgent, FStartTime, TClock::now() - FStart});
    FSmall.reset();
    FHead.reset();
    FPlan.reset();
    FAnswer.reset();
    FIncoming.reset();
    FParser.reset();
    if (!AComplete) return Close();
    if (!FKeepAlive || FShared.Stopping) return LingeringClose();
    WaitForRequest();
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

  // Runs a step that may throw; nullopt when it succeeded, else the error answer.
  template <class TStep>
  std::optional<TAnswer> Attempt(TStep&& AStep) {
    bool Failed = true;
    TAnswer Result = Guarded(
        [&] {
          AStep();
          Failed = false;
          return TAnswer();
        },
        Where(*FIncoming));
    if (!Failed) return std::nullopt;
    return Result;
  }

  tcp::socket FSocket;
  asio::steady_timer FTimer;
  TShared& FShared;
  TPhase FPhase = TPhase::ReadingHeader;
  std::string FRemote;
  beast::flat_buffer FBuffer;
  std::optional<TParser> FParser;
  std::unique_ptr<TIncoming> FIncoming;
  std::uint64_t FBodyOffset = 0;
  std::uint64_t FBodyLength = 0;
  bool FKeepAlive = false;
  unsigned FVersion = 11;

  std::optional<TAnswer> FAnswer;
  std::optional<TWirePlan> FPlan;
  std::optional<TSmallResponse> FSmall;
  std::optional<THeadOnly> FHead;
  std::vector<char> FBlock;
  std::int64_t FRemaining = 0;
  std::int64_t FFileOffset = 0;
  bool FCorked = false;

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
        AcceptRetry(AcceptStrand),
        StopTimer(AcceptStrand),
        Signals(*Loops.front(), SIGINT, SIGTERM),
        Hangups(*Loops.front(), SIGHUP) {}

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
    Acceptor.async_accept(NextLoop(), [this](beast::error_code AError, tcp::socket ASocket) {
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
      if (Shared.SessionCount() >= Config.Limits.MaxConnections) {
        Refused.Warn("refused a connection: {} connections are open", Config.Limits.MaxConnections);
        beast::error_code Ignored;
        ASocket.close(Ignored);
      } else {
        // The session starts on its own loop, where all its handlers run.
        auto Session = std::make_shared<TSession>(std::move(ASocket), Shared);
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
    AcceptRetry.cancel();
    StopTimer.cancel();
    Signals.cancel(Ignored);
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
  asio::steady_timer AcceptRetry;
  asio::steady_timer StopTimer;
  asio::signal_set Signals;
  TThrottledWarning AcceptFailed;
  TThrottledWarning Refused;
  asio::signal_set Hangups;
};

TServer::TServer(const TServerConfig& AConfig, const TRouter& ARouter)
    : FImpl(std::make_unique<TImpl>(AConfig, ARouter)) {
  const std::string Where = AConfig.Address + ":" + std::to_string(AConfig.Port);
  beast::error_code Error;
  auto Address = asio::ip::make_address(AConfig.Address, Error);
  if (Error) throw rtl::Exception("cannot listen on " + Where + ": invalid address");
  tcp::endpoint Endpoint(Address, AConfig.Port);
  tcp::acceptor& Acceptor = FImpl->Acceptor;
  Acceptor.open(Endpoint.protocol(), Error);
  if (!Error) Acceptor.set_option(asio::socket_base::reuse_address(true), Error);
  if (!Error) Acceptor.bind(Endpoint, Error);
  if (!Error) Acceptor.listen(asio::socket_base::max_listen_connections, Error);
  if (Error) throw rtl::Exception("cannot listen on " + Where + ": " + Error.message());
}

TServer::~TServer() = default;

std::string TServer::Url() const {
  beast::error_code Ignored;
  return "http://" + EndpointText(FImpl->Acceptor.local_endpoint(Ignored));
}

void TServer::Run() {
  TImpl& I = *FImpl;
  for (auto& Loop : I.Loops) I.LoopsKept.push_back(asio::make_work_guard(*Loop));
  asio::post(I.AcceptStrand, [&I] { I.Accept(); });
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
