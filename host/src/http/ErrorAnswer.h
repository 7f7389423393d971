// The one place where an exception becomes an HTTP answer: `Guarded` runs a piece of request
// work and turns whatever it throws into the host's JSON error answer. Safe to use from any
// thread.
#pragma once

#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

#include "http/Answer.h"

namespace QuarnelHost {

// The host's error answer: `AStatus` with the JSON body {"error": ..., "description": ...}.
TAnswer ErrorAnswer(int AStatus, std::string_view AError, std::string_view ADescription);

// The 412 answer to a request whose preconditions do not hold.
TAnswer PreconditionFailedAnswer();

// The answer for `AError`: a `Host::EHostError` answers its own status and texts, an
// `rtl::EMalformedInput` 400 "Bad Request" and an `rtl::ELimitExceeded` 413 "Payload Too
// Large", each with its message; anything else 500 with the body
// {"error": "Internal Server Error"} only, while its message goes to the log with `AWhere`,
// escaped as `EscapeForLog` does (`AWhere` must be escaped already).
TAnswer AnswerForException(std::exception_ptr AError, std::string_view AWhere) noexcept;

// Runs `AWork` and returns what it returns (a `TAnswer`, or a type made from one, such as
// `std::optional<TAnswer>`); answers what it throws with `AnswerForException`. `AWhere` is the
// text for the log, or a function that makes it: called only when `AWork` throws, so a call
// that succeeds costs no text.
template <class TWork, class TWhere>
std::invoke_result_t<TWork> Guarded(TWork&& AWork, TWhere&& AWhere) noexcept {
  try {
    return std::forward<TWork>(AWork)();
  } catch (...) {
    if constexpr (std::is_invocable_v<TWhere>)
      return AnswerForException(std::current_exception(), std::forward<TWhere>(AWhere)());
    else
      return AnswerForException(std::current_exception(), AWhere);
  }
}

}  // namespace QuarnelHost
