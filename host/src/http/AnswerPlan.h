// What goes on the wire for one answer, decided apart from any socket: which of an endpoint's
// header fields may be sent, and the whole plan of an answer (status, header fields in order,
// the length announced and the body to send) after the host's own rules for dates, file
// validators, preconditions, ranges, cross-origin fields and HEAD. The session only copies the
// plan out. Plain functions; the policy is fixed before serving starts, so any thread may plan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/Answer.h"
#include "http/Cors.h"

namespace QuarnelHost {

// Whether a field an endpoint set may go on the wire. Not: an empty name or one that is not an
// HTTP token (so no CR, LF, NUL, space or colon), a value holding a control character other
// than a tab (so no CR, LF or NUL), and the fields that frame the message on the connection
// (Content-Length, Transfer-Encoding, Connection), which only the session sets.
bool MaySendEndpointField(std::string_view AName, std::string_view AValue);

// The request fields that shape an answer; empty text for an absent field. Repeated fields
// are joined with ", ".
struct TRequestFacts {
  std::string Method{};  // as received, "GET"
  std::string Origin{};
  std::string AccessControlRequestMethod{};
  std::string AccessControlRequestHeaders{};
  std::string IfMatch{};
  std::string IfNoneMatch{};
  std::string IfModifiedSince{};
  std::string IfUnmodifiedSince{};
  std::string Range{};
  std::string IfRange{};
};

// How the host answers, beyond what the endpoint decided.
struct TAnswerPolicy {
  std::string CacheControl = "no-cache";  // on file answers; empty: no Cache-Control field
  TCorsPolicy Cors;
};

// An answer as it goes on the wire.
struct TWirePlan {
  enum class TBody { None, Text, Stream };
  int Status = 200;
  THeaderFields Fields;              // in order, each name once
  std::vector<std::string> Dropped;  // endpoint fields not sent, for the log
  // The Content-Length to announce; none for 204 and 304, which never carry one.
  std::optional<std::uint64_t> ContentLength;
  TBody Body = TBody::None;  // what follows the header; always None for HEAD
  std::string Text;          // the body, for Text
  // For Stream: the bytes of the answer's stream (or of its file descriptor) to send.
  std::int64_t StreamOffset = 0;
  std::int64_t StreamLength = 0;
};

// Plans the answer `AAnswer` to the request `ARequest` at the time `ANow` (seconds since the
// epoch). On a GET or HEAD whose answer is 200 with a regular file (`AAnswer.File`): adds
// Cache-Control, ETag, Last-Modified and Accept-Ranges, then evaluates the preconditions (304,
// or 412) and, on a GET, the range (206 with Content-Range, or 416 with
// "Content-Range: bytes */SIZE").
// A preflight (OPTIONS with Origin and Access-Control-Request-Method, while cross-origin
// answers are on) gets the preflight fields when its origin is allowed, else 403. Every answer
// gets Date, X-Content-Type-Options and the cross-origin fields of `APolicy`; Date goes first,
// then the host's other fields, then the endpoint's. A HEAD answer
// announces the length the GET would send and sends no body. May replace `AAnswer` by an error
// answer; the plan's Stream bytes refer to `AAnswer`, which must outlive their sending. The plan
// is written into `APlan`, whose memory it reuses: a session plans every answer into one.
void PlanAnswer(TAnswer& AAnswer, const TRequestFacts& ARequest, const TAnswerPolicy& APolicy,
                std::int64_t ANow, TWirePlan& APlan);

// Writes the header block of `APlan` into `AOut` (replacing what it held, keeping its memory):
// the status line of HTTP version `AVersion` (11 or 10) with the status's standard reason, the
// plan's fields in order, Content-Length when the plan announces one, and the Connection field
// the version needs for `AKeepAlive` ("close" on 1.1, "keep-alive" on 1.0), then the empty line.
void WriteHead(const TWirePlan& APlan, unsigned AVersion, bool AKeepAlive, std::string& AOut);

}  // namespace QuarnelHost
