// Checks on a request header that the HTTP parser leaves to the server: the Host field, the
// transfer codings, the expectations, folded field lines, and the descriptor budget for
// connections. Pure functions of their arguments; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace QuarnelHost {

// Whether `AValue` is a Host field value: empty, or `host [":" port]` where host is a
// bracketed IP literal or a registered name of unreserved characters, percent escapes and
// sub-delimiters, and port is digits.
bool IsValidHostValue(std::string_view AValue);

// How a request's Transfer-Encoding (all its fields joined with ", ") frames the body.
enum class TTransferCoding {
  None,         // no Transfer-Encoding field
  Chunked,      // exactly "chunked": the body is read chunk by chunk
  Unsupported,  // ends in "chunked" after codings the host does not undo: 501
  Invalid,      // anything else (the body length cannot be told, or "chunked" twice): 400
};
// `APresent` tells whether the request has a Transfer-Encoding field at all.
TTransferCoding ClassifyTransferEncoding(bool APresent, std::string_view AValue);

// Whether the Expect value (all Expect fields joined with ", ") asks only for "100-continue";
// false for any other expectation, which is answered 417.
bool IsContinueExpectation(std::string_view AValue);

// Whether a header block (request line, field lines and the blank line that ends it) holds a
// line that starts with a space or tab: obsolete line folding, which is refused.
bool HasFoldedLine(std::string_view AHeader);

// Whether the unparsed part of a chunked body, `APending`, starts with the complete line of the
// last chunk (size 0): what follows it is the trailer.
bool StartsWithLastChunkLine(std::string_view APending);

// The most connections a process with `ALimit` open descriptors serves at once: each may hold
// its socket and one file, and a reserve stays for the listener, the modules and the log.
std::size_t ConnectionCapForDescriptors(std::uint64_t ALimit);

}  // namespace QuarnelHost
