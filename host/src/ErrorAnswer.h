// The answer the host sends for one request, and the one place where an exception becomes an
// HTTP answer: `Guarded` runs a piece of request work and turns whatever it throws into the
// host's JSON error answer. Safe to use from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>

#include "hostapi/ResourceAPI.h"

namespace QuarnelHost {

// A finished answer: the status and the response object that holds the headers and the body
// (and owns a body stream when the endpoint handed one over).
struct TAnswer {
  int Status = 200;
  std::unique_ptr<Host::TEndpointResponse> Response = std::make_unique<Host::TEndpointResponse>();
  // For a stream body: where sending starts, how many bytes follow, and the descriptor to send
  // them from when the stream is a file stream (-1 otherwise).
  std::int64_t StreamOffset = 0;
  std::int64_t StreamLength = 0;
  int FileHandle = -1;
};

// The host's error answer: `AStatus` with the JSON body {"error": ..., "description": ...}.
TAnswer ErrorAnswer(int AStatus, std::string_view AError, std::string_view ADescription);

// The answer for `AError`: a `Host::EHostError` answers its own status and texts, an
// `rtl::EMalformedInput` 400 "Bad Request" with its message; anything else 500 with the body
// {"error": "Internal Server Error"} only, while its message goes to the log with `AWhere`.
TAnswer AnswerForException(std::exception_ptr AError, std::string_view AWhere) noexcept;

// Runs `AWork` (returning a `TAnswer`) and answers what it throws with `AnswerForException`.
template <class TWork>
TAnswer Guarded(TWork&& AWork, std::string_view AWhere) noexcept {
  try {
    return std::forward<TWork>(AWork)();
  } catch (...) {
    return AnswerForException(std::current_exception(), AWhere);
  }
}

}  // namespace QuarnelHost
