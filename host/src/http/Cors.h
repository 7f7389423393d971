// Cross-origin answers: which origins a page may call the host from, the fields every answer
// to such a page carries, and the answer to a preflight request. The policy is fixed before
// serving starts and only read afterwards, so any thread may use it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/Answer.h"

namespace QuarnelHost {

struct TCorsPolicy {
  bool AnyOrigin = false;            // "*": every origin
  std::vector<std::string> Origins;  // "https://example.org", compared without regard to case
  bool Enabled() const { return AnyOrigin || !Origins.empty(); }
};

// How long a browser may keep a preflight answer, in seconds.
inline constexpr int CORS_MAX_AGE = 7200;

// Whether `AOrigin` is a serialized origin the --cors-origin option accepts: "*", "null", or
// scheme "://" host [":" port] with no path, query or white space.
bool IsCorsOriginText(std::string_view AOrigin);

// Whether `AOrigin` (the request's Origin field, empty when absent) may read answers.
bool CorsAllows(const TCorsPolicy& APolicy, std::string_view AOrigin);

// The fields every answer carries under `APolicy` for a request from `AOrigin`: nothing when
// the policy is off; with "*", Access-Control-Allow-Origin "*"; with a list, "Vary: Origin" on
// every answer (it depends on the origin) and, for a listed origin, that origin.
THeaderFields CorsAnswerFields(const TCorsPolicy& APolicy, std::string_view AOrigin);

// The extra fields of the 204 answer to an allowed preflight: the methods `AAllow` of the
// path, the requested header names `ARequestHeaders` (when they are a list of field names)
// and the max age.
THeaderFields CorsPreflightFields(std::string_view AAllow, std::string_view ARequestHeaders);

}  // namespace QuarnelHost
