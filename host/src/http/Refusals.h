// The host's refusals, one table: for each way the host turns a request or a connection down,
// the status it answers, the error text of the answer and the label it counts under in
// quarnel_http_refusals_total. The session asks the table for the answer; the metrics read the
// label from the answer. Plain data and functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "http/Answer.h"

namespace QuarnelHost {

// Every way the host refuses. A refusal that answers closes the connection after the answer:
// what follows in the input cannot be trusted to start a request.
enum class TRefusalKind {
  Malformed,            // 400: the header or the framing breaks the rules
  NotImplemented,       // 501: a transfer coding the host does not undo
  ExpectationFailed,    // 417: an expectation other than 100-continue
  HeaderTooLarge,       // 431: a header block, field count or trailer past its cap
  BodyTooLarge,         // 413: a body past --max-body, or past the whole body budget
  BodyTooSlow,          // 408: a body that arrives slower than --min-body-rate
  BodyBudget,           // 503 with Retry-After: the bodies in flight hold the budget
  InsufficientStorage,  // 507: the upload would leave too little free where it is stored
  FormLimit,            // 413 of an endpoint: a form past the form limits; no close
  Unauthorized,         // 401 with WWW-Authenticate: Bearer: a request that needs credentials
  Forbidden,            // 403: credentials that do not admit the request (a signed URL expired)
  CrossOrigin,          // 403: a change asked by a page of an origin the host does not list
  Misdirected,          // 421: a Host that names none of --allowed-hosts
  Timeout,              // no answer: a header or body that stopped arriving
  ConnectionCap,        // no answer: a connection past the caps, closed at once
  MetricsCap,           // no answer: a connection past the metrics listener's cap, closed at once
};

// One row of the table. `Status` is 0 for a refusal that closes without an answer.
struct TRefusalRow {
  TRefusalKind Kind;
  int Status;
  std::string_view Error;  // the answer's "error" text
  std::string_view Label;  // the metric label
};

// The row of `AKind`.
const TRefusalRow& RefusalRow(TRefusalKind AKind);

// One refusal of a request: its kind and the description that says which rule it broke.
struct TRefusal {
  TRefusalKind Kind;
  std::string Description;
};

// The answer to `ARefusal`: the row's status and error text with the description, carrying the
// row's label. What the host tells a refused upload to wait (Retry-After) goes on the 503, the
// scheme it asks for (WWW-Authenticate: Bearer) on the 401.
TAnswer RefusalAnswer(const TRefusal& ARefusal);

}  // namespace QuarnelHost
