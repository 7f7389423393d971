// Routing and endpoint calls.
#include "resources/Dispatch.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <limits>

#include "http/HostRoutes.h"
#include "http/HttpRules.h"
#include "rtl/Classes.h"
#include "rtl/IOUtils.h"
#include "rtl/SysUtils.h"

namespace QuarnelHost {

namespace {

// The 204 answer to OPTIONS, with the methods served.
TAnswer NoContentAllowing(const std::string& AAllow) {
  TAnswer Answer;
  Answer.Status = 204;
  Answer.Response->GetHeaders().SetValue("Allow", AAllow);
  return Answer;
}

// What the answer knows of a file body: what the stream found when it opened a regular file,
// or else a look at the descriptor it sends; nothing unless it is a regular file.
std::optional<TFileFacts> FileFactsOf(const rtl::TFileStream& AFile) {
  if (const auto& Opened = AFile.OpenedStatus())
    return TFileFacts{Opened->Size, Opened->ModifiedSeconds, Opened->ModifiedNanoseconds};
  struct stat Info {};
  if (::fstat(AFile.Handle(), &Info) != 0 || !S_ISREG(Info.st_mode)) return std::nullopt;
  return TFileFacts{static_cast<std::int64_t>(Info.st_size),
                    static_cast<std::int64_t>(Info.st_mtim.tv_sec),
                    static_cast<std::int64_t>(Info.st_mtim.tv_nsec)};
}

}  // namespace

bool FileMayStall(const TAnswer& AAnswer) {
  // Disks and memory the kernel reads itself: a slow disk is slow, but nothing there waits
  // on a server that has gone away.
  if (AAnswer.FileHandle < 0) return false;
  return (AAnswer.FileSystem ? *AAnswer.FileSystem : rtl::FileSystemKind(AAnswer.FileHandle)) ==
         rtl::TFileSystemKind::Other;
}

TRouted RouteRequest(const TRouter& ARouter, TIncoming& AIncoming) noexcept {
  TRouted Routed;
  Routed.Answer = Guarded(
      [&]() -> std::optional<TAnswer> {
        const bool Options = AIncoming.Head.Method == "OPTIONS";
        if (Options && AIncoming.Head.Target == "*") return NoContentAllowing(ARouter.AllowAll());
        TMatch Match = ARouter.Match(AIncoming.Head.Method, AIncoming.Head.Target);
        if (Match.Kind == TMatch::TKind::MethodNotAllowed && Options)
          return NoContentAllowing(Match.Allow);
        if (Match.Kind == TMatch::TKind::NotFound)
          return ErrorAnswer(404, "Not Found", "no resource answers this path");
        if (Match.Kind == TMatch::TKind::MethodNotAllowed) {
          TAnswer NotAllowed =
              ErrorAnswer(405, "Method Not Allowed", "this path answers only " + Match.Allow);
          NotAllowed.Response->GetHeaders().SetValue("Allow", Match.Allow);
          return NotAllowed;
        }
        Host::TEndpointRequest& Request = AIncoming.Request;
        for (auto& [Name, Value] : Match.Params)
          Request.GetParams().SetValue(std::move(Name), std::move(Value));
        Request.GetSegments().Assign(std::move(Match.Segments));
        for (auto& [Name, Value] : DecodeQuery(AIncoming.Head.Target))
          Request.GetQuery().SetValue(std::move(Name), std::move(Value));
        Request.SetResource(Match.Route->Resource);
        Request.SetBasePath("/" + Match.Route->Resource);
        Routed.Route = Match.Route;
        return std::nullopt;
      },
      [&] { return Where(AIncoming); });
  return Routed;
}

namespace {

// Calls `AEndpoint` of the class `AType` as `CallEndpoint` describes, its saves' directories
// synced through `ASyncs` (or by the call itself when null); throws what the call throws.
TAnswer Invoke(const Host::TResourceTypeInfo& AType, const Host::TEndpointInfo& AEndpoint,
               TIncoming& AIncoming, rtl::TDirectorySyncGroup* ASyncs) {
  TAnswer Answer = AIncoming.Response ? TAnswer(std::move(AIncoming.Response)) : TAnswer();
  AIncoming.Request.GetBody().GetStream().SetPosition(0);
  {
    // Whatever the call saved is on disk before it is answered; files it replaced in one
    // directory share one sync of it, and with the calls beside it.
    rtl::TDirectorySyncs Syncs(ASyncs);
    std::unique_ptr<rtl::TObject> Instance = AType.Create(nullptr);
    AEndpoint.Invoke(*Instance, AIncoming.Context, AIncoming.Request, *Answer.Response);
    Instance.reset();
    Syncs.Sync();
  }
  Host::TEndpointResponseBody& Body = Answer.Response->GetBody();
  if (Body.GetKind() == Host::TEndpointResponseBody::TKind::Stream) {
    rtl::TStream& Stream = *Body.GetStreamPtr();
    if (auto* File = dynamic_cast<rtl::TFileStream*>(&Stream)) {
      Answer.FileHandle = File->Handle();
      Answer.FileSystem = File->KnownFileSystem();
      // One look at the file gives the length sent and the validators alike.
      Answer.File = FileFactsOf(*File);
    }
    Answer.StreamOffset = Stream.GetPosition();
    const std::int64_t Size = Answer.File ? Answer.File->Size : Stream.GetSize();
    Answer.StreamLength = std::max<std::int64_t>(0, Size - Answer.StreamOffset);
  }
  int Status = Answer.Response->GetStatusCode();
  Answer.Status = Status == 0 ? 200 : Status;
  if (Answer.Status < 200 || Answer.Status > 599)
    throw rtl::Exception("the endpoint set the invalid status " + std::to_string(Status));
  return Answer;
}

std::string WhereCalled(const TIncoming& AIncoming, const Host::TResourceTypeInfo& AType,
                        const Host::TEndpointInfo& AEndpoint) {
  return Where(AIncoming) + " (" + AType.ClassName + "." + AEndpoint.MethodName + ")";
}

// For a request that would change its target: the answer that refuses it when its
// preconditions do not hold for the target's current representation, which the GET endpoint
// of its path gives (a 404 from it: there is none). A GET that fails otherwise answers the
// request, since the target's state is unknown. Nothing when the request has no precondition.
std::optional<TAnswer> RefusedByPreconditions(const TRoute& ARoute, TIncoming& AIncoming,
                                              rtl::TDirectorySyncGroup* ASyncs) {
  const Host::TEndpointHeaders& Headers = AIncoming.Request.GetHeaders();
  const std::string IfMatch = Headers.GetValue("If-Match");
  const std::string IfNoneMatch = Headers.GetValue("If-None-Match");
  const std::string IfUnmodifiedSince = Headers.GetValue("If-Unmodified-Since");
  if (IfMatch.empty() && IfNoneMatch.empty() && IfUnmodifiedSince.empty()) return std::nullopt;
  TAnswer Current =
      Guarded([&] { return Invoke(*ARoute.ReaderType, *ARoute.Reader, AIncoming, ASyncs); },
              [&] { return WhereCalled(AIncoming, *ARoute.ReaderType, *ARoute.Reader); });
  std::optional<TValidators> Validators;
  if (Current.Status >= 200 && Current.Status <= 299) {
    Validators = Current.File ? FileValidators(*Current.File, std::time(nullptr))
                              : TValidators{"", std::numeric_limits<std::int64_t>::min()};
  } else if (Current.Status != 404) {
    return Current;
  }
  if (ChangePreconditionsHold({IfMatch, IfNoneMatch, {}, IfUnmodifiedSince}, Validators))
    return std::nullopt;
  return PreconditionFailedAnswer();
}

// For a request with a body, routed to `ARoute`: the answer that refuses its parameters, by the
// check its endpoint declares, before the body is read; nothing when they pass or there is no
// check.
std::optional<TAnswer> RefusedParams(const TRoute& ARoute, TIncoming& AIncoming) {
  const Host::TParamsCheck Check = ARoute.Endpoint->CheckParams;
  if (!Check || (!AIncoming.Head.Chunked && AIncoming.Head.Length == 0)) return std::nullopt;
  return Guarded(
      [&]() -> std::optional<TAnswer> {
        Host::TEndpointResponse Ignored;
        Check(AIncoming.Request, Ignored);
        return std::nullopt;
      },
      [&] { return WhereCalled(AIncoming, *ARoute.Type, *ARoute.Endpoint); });
}

}  // namespace

TRouted TListenerRouter::Route(TIncoming& AIncoming) const noexcept {
  auto WhereItIs = [&] { return Where(AIncoming); };
  if (!FModules)
    return {nullptr, Guarded([&] { return MetricsAnswer(AIncoming, *FMetrics); }, WhereItIs),
            METRICS_PATH};
  if (auto Own = Guarded([&] { return HostRoute(AIncoming, *FDraining); }, WhereItIs))
    return {nullptr, std::move(Own), HEALTH_PATH};
  TRouted Routed = RouteRequest(*FModules, AIncoming);
  if (Routed.Route) Routed.Answer = RefusedParams(*Routed.Route, AIncoming);
  return Routed;
}

TAnswer CallEndpoint(const TRoute& ARoute, TIncoming& AIncoming,
                     rtl::TDirectorySyncGroup* ASyncs) noexcept {
  return Guarded(
      [&] {
        if (ARoute.Reader)
          if (std::optional<TAnswer> Refused = RefusedByPreconditions(ARoute, AIncoming, ASyncs))
            return std::move(*Refused);
        return Invoke(*ARoute.Type, *ARoute.Endpoint, AIncoming, ASyncs);
      },
      [&] { return WhereCalled(AIncoming, *ARoute.Type, *ARoute.Endpoint); });
}

TCallPlaces::TCallPlaces(const TRouter& ARouter, unsigned AEarnCalls, TDuration AQuick,
                         TDuration ASlow)
    : FRouter(ARouter),
      FEarnCalls(AEarnCalls),
      FQuick(AQuick),
      FSlow(ASlow),
      FPlaces(std::make_unique<TPlace[]>(ARouter.Routes().size())) {
  for (std::size_t I = 0; I < ARouter.Routes().size(); ++I)
    FPlaces[I].MayRunOnLoop = ARouter.Routes()[I].Method == "GET";
}

TCallPlaces::TPlace& TCallPlaces::PlaceOf(const TRoute& ARoute) const {
  return FPlaces[static_cast<std::size_t>(&ARoute - FRouter.Routes().data())];
}

bool TCallPlaces::OnLoop(const TRoute& ARoute) const {
  return PlaceOf(ARoute).OnLoop.load(std::memory_order_relaxed);
}

void TCallPlaces::RecordOnLoop(const TRoute& ARoute, TDuration ATook) {
  TPlace& Place = PlaceOf(ARoute);
  if (ATook <= FSlow || !Place.OnLoop.exchange(false, std::memory_order_relaxed)) return;
  Place.QuickCalls.store(0, std::memory_order_relaxed);
  spdlog::warn("{} {}: a call took {} ms on an event loop; its calls go to the save pool again",
               ARoute.Method, ARoute.PathText(),
               std::chrono::duration_cast<std::chrono::milliseconds>(ATook).count());
}

void TCallPlaces::RecordOnPool(const TRoute& ARoute, TDuration ATook, TAnswer& AAnswer) {
  AAnswer.FileMayStall = FileMayStall(AAnswer);
  TPlace& Place = PlaceOf(ARoute);
  if (!Place.MayRunOnLoop) return;
  if (AAnswer.FileMayStall) {
    Place.QuickCalls.store(0, std::memory_order_relaxed);
    if (Place.OnLoop.exchange(false, std::memory_order_relaxed))
      spdlog::warn("{} {}: a file on a store that may hang; its calls go to the save pool again",
                   ARoute.Method, ARoute.PathText());
    return;
  }
  if (ATook > FQuick) {
    Place.QuickCalls.store(0, std::memory_order_relaxed);
    return;
  }
  if (AAnswer.FileHandle < 0) return;
  if (Place.QuickCalls.fetch_add(1, std::memory_order_relaxed) + 1 >= FEarnCalls)
    Place.OnLoop.store(true, std::memory_order_relaxed);
}

std::optional<TAnswer> TCallPlaces::CallOnLoop(const TRoute& ARoute, TIncoming& AIncoming,
                                               rtl::TDirectorySyncGroup* ASyncs) {
  if (!OnLoop(ARoute)) return std::nullopt;
  const auto Begun = std::chrono::steady_clock::now();
  AIncoming.Context.SetMayWait(false);
  TAnswer Answer = CallEndpoint(ARoute, AIncoming, ASyncs);
  RecordOnLoop(ARoute, std::chrono::steady_clock::now() - Begun);
  if (!AIncoming.Context.TakeCallAgain()) return Answer;
  AIncoming.Context.SetMayWait(true);
  return std::nullopt;
}

TAnswer TCallPlaces::CallOnPool(const TRoute& ARoute, TIncoming& AIncoming,
                                rtl::TDirectorySyncGroup* ASyncs) {
  const auto Begun = std::chrono::steady_clock::now();
  TAnswer Answer = CallEndpoint(ARoute, AIncoming, ASyncs);
  RecordOnPool(ARoute, std::chrono::steady_clock::now() - Begun, Answer);
  return Answer;
}

}  // namespace QuarnelHost
