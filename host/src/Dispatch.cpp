// Routing and endpoint calls.
#include "Dispatch.h"

#include <algorithm>

#include "AccessLog.h"
#include "rtl/Classes.h"
#include "rtl/SysUtils.h"

namespace QuarnelHost {

// Turns a received request into an answer in two steps that share one `TIncoming`. `RouteRequest`
// either fills the request from the match and returns a route, or returns a finished answer;
// `CallEndpoint` then runs that route's endpoint and works out the status and the stream range.
// Both do this inside `Guarded`, so an exception there becomes an error answer, with the text
// built here passed along for the log.
std::string Where(const TIncoming& AIncoming) {
  return EscapeForLog(AIncoming.Method) + " " + EscapeForLog(AIncoming.Target);
}

TRouted RouteRequest(const TRouter& ARouter, TIncoming& AIncoming) noexcept {
  TRouted Routed;
  TAnswer Answer = Guarded(
      [&] {
        TMatch Match = ARouter.Match(AIncoming.Method, AIncoming.Target);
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
          Request.GetParams().SetValue(Name, std::move(Value));
        for (std::string& Segment : Match.Segments) Request.GetSegments().Add(std::move(Segment));
        Request.SetResource(Match.Route->Resource);
        Request.SetBasePath("/" + Match.Route->Resource);
        // Set last: if a binding above throws, the route stays null and the error answer from
        // `Guarded` is the one returned.
        Routed.Route = Match.Route;
        return TAnswer();
      },
      Where(AIncoming));
  if (!Routed.Route) Routed.Answer = std::move(Answer);
  return Routed;
}

TAnswer CallEndpoint(const TRoute& ARoute, TIncoming& AIncoming) noexcept {
  return Guarded(
      [&] {
        TAnswer Answer;
        {
          // The inner block destroys the instance before the response is examined, so whatever is
          // read below must outlive it.
          std::unique_ptr<rtl::TObject> Instance = ARoute.Type->Create(nullptr);
          ARoute.Endpoint->Invoke(*Instance, AIncoming.Context, AIncoming.Request,
                                  *Answer.Response);
        }
        Host::TEndpointResponseBody& Body = Answer.Response->GetBody();
        if (Body.GetKind() == Host::TEndpointResponseBody::TKind::Stream) {
          rtl::TStream& Stream = *Body.GetStreamPtr();
          Answer.StreamOffset = Stream.GetPosition();
          // A position past the end counts as nothing to send: size 4 at position 10 gives -6,
          // raised to 0.
          Answer.StreamLength = std::max<std::int64_t>(0, Stream.GetSize() - Answer.StreamOffset);
          if (auto* File = dynamic_cast<rtl::TFileStream*>(&Stream))
            Answer.FileHandle = File->Handle();
        }
        int Status = Answer.Response->GetStatusCode();
        Answer.Status = Status == 0 ? 200 : Status;
        // Thrown inside `Guarded`, so a status such as 700 yields an error answer and the
        // endpoint's own response is dropped.
        if (Answer.Status < 200 || Answer.Status > 599)
          throw rtl::Exception("the endpoint set the invalid status " + std::to_string(Status));
        return Answer;
      },
      Where(AIncoming) + " (" + ARoute.Type->ClassName + "." + ARoute.Endpoint->MethodName + ")");
}

}  // namespace QuarnelHost
