// Reading a request's header: one pass over the header Beast parsed makes the request record
// (`TRequestHead`) and fills the endpoint's header list; the rules that refuse a request (folded
// lines, the field cap, Host, codings, Expect, sizes) and the meaning of a parser error are plain
// functions of that record, and nothing reads the parser's fields afterwards. Below them, the
// checks of single field values that the parser leaves to the host. Any thread.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "http/Incoming.h"
#include "http/Refusals.h"

namespace QuarnelHost {

// The limits a request is checked against.
struct TRequestLimits {
  std::uint64_t MaxBody = 64ull * 1024 * 1024;  // larger bodies are answered 413
  std::uint32_t MaxHeader = 16 * 1024;          // larger header blocks are answered 431
  std::size_t MaxHeaderFields = 100;            // more header fields are answered 431
};

// Fills `AInto.Head` from the header `AHeader` that the parser `AFraming` has read, and, in the
// same pass, the method, host and header list of `AInto.Request`: fields of one name become one,
// their values joined with ", " in order. `ARaw` is the header block as received, looked at for
// folded lines (which the parser quietly joins). Fields past the first `AMaxFields` are counted
// but not copied, since the request is refused for them.
void ReadRequest(const boost::beast::http::request_header<>& AHeader,
                 const boost::beast::http::basic_parser<true>& AFraming, std::string_view ARaw,
                 std::size_t AMaxFields, TIncoming& AInto);

// Why a parsed header is refused, or nullopt. The parser has checked the syntax; these are the
// rules it leaves to the host, in order: folded lines, the field cap, Host (RFC 9112 section 3.2),
// the transfer codings, the expectations, the announced body size.
std::optional<TRefusal> HeaderRefusal(const TRequestHead& AHead, const TRequestLimits& ALimits);

// What the parser was reading when it failed.
enum class TReading { Header, Chunks };

// The refusal a parser error `AError` calls for, or nullopt when it calls for none (the client
// left, or the socket failed): the connection then just closes. `APending` is the input not yet
// parsed, where a trailer past its cap is told from a chunk line past the read buffer
// (`ABufferSize` bytes).
std::optional<TRefusal> ParseRefusal(const boost::beast::error_code& AError, TReading AReading,
                                     std::string_view APending, std::size_t ABufferSize,
                                     const TRequestLimits& ALimits);

// A body larger than --max-body: 413.
TRefusal OverMaxBody(const TRequestLimits& ALimits);

// A body of `ABodySize` bytes that does not fit in the body budget, of which one client may hold
// `AMostPerClient` bytes: 413 when it is larger than that, else 503 (the upload may come back
// later).
TRefusal OverBudget(std::uint64_t ABodySize, std::uint64_t AMostPerClient);

// A body that arrived slower than `AMinRate` bytes a second over `AWindowSeconds`: 408.
TRefusal TooSlow(std::uint64_t AMinRate, std::uint64_t AWindowSeconds);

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

}  // namespace QuarnelHost
