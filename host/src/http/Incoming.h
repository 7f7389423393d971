// One received request as the host hands it on: the request record (what one pass over the
// parsed header found) that routing, the checks, the answer planner and the log all read, and
// the objects lent to the endpoint. The session that reads the request owns it; one thread uses
// it at a time (the session's loop, or the pool thread that runs its endpoint).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "hostapi/ResourceAPI.h"
#include "http/AnswerPlan.h"

namespace QuarnelHost {

// The request record: the request line, the fields the host itself reads and the framing, taken
// from the parsed header once. The fields that shape the answer are the planner's facts it
// extends; repeated fields are joined with ", " in their order, as the endpoint sees them. A new
// fact is one member here and one case in the pass that fills it (`ReadRequest`).
struct TRequestHead : TRequestFacts {
  std::string Target;  // as received
  // The target as logs show it: with every `sig` value replaced by "-" (SignedUrl.h's
  // `LogTarget`); empty when it holds none, which `LoggedTarget` tells.
  std::string TargetForLog;
  unsigned Version = 11;   // 11 or 10
  bool KeepAlive = false;  // what the version and Connection fields ask for
  std::size_t Fields = 0;  // field lines in the header
  std::size_t Hosts = 0;   // Host field lines
  std::string Host;        // the first Host field's value
  std::string Referer;     // the first of each, empty when absent
  std::string Agent;
  std::optional<std::string> TransferEncoding;  // all its fields joined; none when absent
  std::optional<std::string> Expect;
  std::string Authorization;  // all its fields joined, empty when absent; never logged
  bool HasLength = false;     // a Content-Length field is there
  bool Chunked = false;       // the parser frames the body chunk by chunk
  std::uint64_t Length = 0;   // the Content-Length, 0 for a chunked body or none
  bool Folded = false;        // the header block holds a folded field line

  // The target for the access log and every other log line.
  std::string_view LoggedTarget() const {
    return TargetForLog.empty() ? std::string_view(Target) : std::string_view(TargetForLog);
  }
};

// One received request: its record, and the objects lent to the endpoint, with headers and
// body filled in. A connection keeps one for all its requests, cleared after each answer, so
// the objects and the room of their lists serve every request.
struct TIncoming {
  explicit TIncoming(std::string ARemoteAddress) : Context(std::move(ARemoteAddress)) {}
  TRequestHead Head;
  Host::TEndpointContext Context;
  Host::TEndpointRequest Request;
  // The response of the connection's last answer, cleared, for the next call to answer into;
  // null when there is none to take.
  std::unique_ptr<Host::TEndpointResponse> Response;

  // Readies it for the connection's next request, as a new one would be (the body's memory
  // freed), keeping the response given back.
  void Clear() {
    // A fresh record made in place costs a fraction of moving one in, field by field; the
    // target, longer than a string holds in place, keeps its room.
    std::string Target = std::move(Head.Target);
    std::destroy_at(&Head);
    std::construct_at(&Head);
    Target.clear();
    Head.Target = std::move(Target);
    Context.Clear();
    Request.Clear();
  }
};

// The request as the log names it: its method and target (its signatures hidden), control
// characters escaped.
std::string Where(const TIncoming& AIncoming);

}  // namespace QuarnelHost
