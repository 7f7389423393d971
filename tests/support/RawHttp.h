// Raw HTTP/1.1 for the loopback tests: a plain TCP connection to the host, for requests no
// client would send, and a reader that splits what comes back on it into answers. A connection
// owns its socket and closes it in its destructor; use one object from one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QuarnelHost::testing {

// How a raw connection is made: the receive buffer it asks for (0: the system's default), the
// loopback address it connects from (empty: any), so that a test can play several clients, and
// the one it connects to: 127.0.0.1, or ::1 for a host listening on IPv6.
struct TRawOptions {
  int ReceiveBuffer = 0;
  std::string From;
  bool IPv6 = false;
};

// A plain TCP connection to the host on loopback, for requests no client would send.
class TRawConnection {
 public:
  // Connects to 127.0.0.1 (::1 with `AOptions.IPv6`). Throws `std::runtime_error` when the
  // connection cannot be made.
  explicit TRawConnection(std::uint16_t APort, const TRawOptions& AOptions = {});
  // Connects to `AAddress`, an IPv4 address (IPv6 with `AOptions.IPv6`). Throws
  // `std::runtime_error` when the connection cannot be made, `std::invalid_argument` when
  // `AAddress` is not such an address.
  TRawConnection(const std::string& AAddress, std::uint16_t APort,
                 const TRawOptions& AOptions = {});
  ~TRawConnection();
  TRawConnection(const TRawConnection&) = delete;
  TRawConnection& operator=(const TRawConnection&) = delete;

  // Sends all of `AData`; false when the peer has closed.
  bool Send(const std::string& AData);
  // Reads until the peer closes or `ATimeout` passes; what arrived.
  std::string ReadUntilClosed(std::chrono::milliseconds ATimeout = std::chrono::seconds(30));
  // Reads until `AText` arrived (or the peer closed, or `ATimeout` passed); what arrived.
  std::string ReadUntil(const std::string& AText,
                        std::chrono::milliseconds ATimeout = std::chrono::seconds(30));
  // Reads what arrives within `ATimeout`, at most `AMax` bytes.
  std::string ReadSomeFor(std::size_t AMax, std::chrono::milliseconds ATimeout);
  // Whether the peer closed the connection (seen by a read).
  bool Closed() const { return FClosed; }
  // Ends the connection with a reset rather than a close; nothing more can be sent or read.
  void Reset();

 private:
  // Reads what is there within `ATimeout`, at most `AMax` bytes; false when nothing came.
  bool ReadSome(std::string& AInto, std::chrono::milliseconds ATimeout, std::size_t AMax);
  // Reads until the peer closes, `ATimeout` passes, `AText` arrived (when not empty) or `AMax`
  // bytes did; what arrived.
  std::string ReadFor(std::chrono::milliseconds ATimeout, const std::string& AText,
                      std::size_t AMax);
  int FSocket = -1;
  bool FClosed = false;
};

// One answer as it came off a raw connection.
struct TRawAnswer {
  std::string StatusLine;  // "HTTP/1.1 200 OK", without its line end
  int Status = 0;
  std::multimap<std::string, std::string> Fields;  // names in lower case, each in arrival order
  std::string Body;
  // The value of the first field `AName` (any case), or nullopt.
  std::optional<std::string> Field(std::string_view AName) const;
};

// Where `TAnswerReader::Next` ends an answer's body.
enum class TAnswerBody {
  // After as many bytes as its Content-Length says (none without one); an interim (1xx), 204
  // or 304 answer has no body whatever that says.
  Framed,
  // Right after the header, whatever it says: the answer to a HEAD.
  None,
  // At the end of the text: the last answer before the host closed the connection.
  ToEnd,
};

// Reads the answers that came back on one connection, in order, from the text of all of them.
class TAnswerReader {
 public:
  explicit TAnswerReader(std::string AText) : FText(std::move(AText)) {}

  // The next answer, its body ended as `ABody` says; nullopt, reading nothing, when what is
  // left does not start with a whole answer: a status line, fields, the empty line and the body.
  std::optional<TRawAnswer> Next(TAnswerBody ABody = TAnswerBody::Framed);
  // What is left unread.
  std::string_view Rest() const { return std::string_view(FText).substr(FAt); }

 private:
  std::string FText;
  std::size_t FAt = 0;
};

// The status of each answer in `AText`, interim ones (100) included, read by their framing; -1
// last when what follows the last answer is not one.
std::vector<int> Statuses(const std::string& AText);

// Sends `ARequest` on a connection of its own and reads the one answer to it, all that follows
// its header being its body, until the host closes the connection (at most 30 s). Throws
// `std::runtime_error`, quoting the request and what came back, when that is no answer or the
// connection is still open.
TRawAnswer Exchange(std::uint16_t APort, const std::string& ARequest);

}  // namespace QuarnelHost::testing
