// The answer the host sends for one request: its status, the endpoint's response object (header
// fields and body), where a stream body starts and ends, and what the host read of a file body.
// Built by one thread (the worker that called the endpoint, or the session) and then handed
// whole to the session that sends it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hostapi/ResourceAPI.h"
#include "rtl/IOUtils.h"

namespace QuarnelHost {

// Header fields in the order they go on the wire.
using THeaderFields = std::vector<std::pair<std::string, std::string>>;

// What `fstat` gave for the regular file an answer sends.
struct TFileFacts {
  std::int64_t Size = 0;
  std::int64_t ModifiedSeconds = 0;  // since the epoch
  std::int64_t ModifiedNanoseconds = 0;
};

// A finished answer: the status and the response object that holds the headers and the body
// (and owns a body stream when the endpoint handed one over).
struct TAnswer {
  TAnswer() = default;
  // An answer into `AResponse`, an empty response kept from an earlier answer.
  explicit TAnswer(std::unique_ptr<Host::TEndpointResponse> AResponse)
      : Response(std::move(AResponse)) {}

  int Status = 200;
  std::unique_ptr<Host::TEndpointResponse> Response = std::make_unique<Host::TEndpointResponse>();
  // For a stream body: where sending starts, how many bytes follow, and the descriptor to send
  // them from when the stream is a file stream (-1 otherwise).
  std::int64_t StreamOffset = 0;
  std::int64_t StreamLength = 0;
  int FileHandle = -1;
  // The kind of file system the file lies on, when its stream knew it without asking.
  std::optional<rtl::TFileSystemKind> FileSystem;
  // Set when the body is a regular file whose facts could be read.
  std::optional<TFileFacts> File;
  // The file lies on a file system whose reads may hang (a network or user-space one), so its
  // bytes are sent from a pool thread rather than from the event loop.
  bool FileMayStall = false;
  // When the answer refuses the request: the refusal's metric label, from the refusal table.
  std::string_view Refusal;
};

}  // namespace QuarnelHost
