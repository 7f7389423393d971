// The raw connection and the answer reader of the loopback tests.
#include "support/RawHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>

namespace QuarnelHost::testing {

namespace {

using TClock = std::chrono::steady_clock;

// Talks to the host over blocking TCP sockets and cuts the bytes that come back into answers. A
// connection is made in the constructor; its public reads share one loop that gathers pieces until
// a limit, a wanted text or the peer's close ends it. That the peer closed is noticed only by
// reading, so it must be asked after a read. The answer reader never touches a socket: it works on
// text already received and moves its position past each whole answer.
std::system_error SystemError(const std::string& AWhat) {
  return std::system_error(errno, std::generic_category(), AWhat);
}

std::string LowerCase(std::string_view AText) {
  std::string Lower(AText);
  // The cast matters: `tolower` is undefined for negative values, which a plain `char` above 127
  // can have.
  for (char& C : Lower) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return Lower;
}

// Empty text is refused, and so are signs and blanks, which `stoi` and `stoul` would accept.
bool IsDigits(std::string_view AText) {
  return !AText.empty() && std::all_of(AText.begin(), AText.end(), [](char C) {
    return std::isdigit(static_cast<unsigned char>(C)) != 0;
  });
}

}  // namespace

TRawConnection::TRawConnection(std::uint16_t APort, const TRawOptions& AOptions)
    : TRawConnection(AOptions.IPv6 ? "::1" : "127.0.0.1", APort, AOptions) {}

TRawConnection::TRawConnection(const std::string& AAddress, std::uint16_t APort,
                               const TRawOptions& AOptions) {
  // Large enough for either address family, and zeroed so that the fields not set below are 0.
  sockaddr_storage Address{};
  socklen_t Length = 0;
  if (AOptions.IPv6) {
    auto& To = reinterpret_cast<sockaddr_in6&>(Address);
    To.sin6_family = AF_INET6;
    To.sin6_port = htons(APort);
    // The address is parsed before the socket is opened, so this throw has nothing to close.
    if (inet_pton(AF_INET6, AAddress.c_str(), &To.sin6_addr) != 1)
      throw std::invalid_argument("not an IPv6 address: " + AAddress);
    Length = sizeof To;
  } else {
    auto& To = reinterpret_cast<sockaddr_in&>(Address);
    To.sin_family = AF_INET;
    To.sin_port = htons(APort);
    if (inet_pton(AF_INET, AAddress.c_str(), &To.sin_addr) != 1)
      throw std::invalid_argument("not an IPv4 address: " + AAddress);
    Length = sizeof To;
  }
  FSocket = socket(AOptions.IPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FSocket < 0) throw SystemError("socket");
  // Set before `connect`, because the window scale is settled in the TCP handshake.
  if (AOptions.ReceiveBuffer > 0)
    setsockopt(FSocket, SOL_SOCKET, SO_RCVBUF, &AOptions.ReceiveBuffer,
               sizeof AOptions.ReceiveBuffer);
  if (!AOptions.From.empty()) {
    // The port stays 0, so the system picks the source port. The source address is IPv4 only;
    // given together with `IPv6` it ends in the exception below.
    sockaddr_in From{};
    From.sin_family = AF_INET;
    if (AOptions.IPv6 || inet_pton(AF_INET, AOptions.From.c_str(), &From.sin_addr) != 1 ||
        bind(FSocket, reinterpret_cast<sockaddr*>(&From), sizeof From) != 0) {
      close(FSocket);
      throw SystemError("bind to " + AOptions.From);
    }
  }
  if (connect(FSocket, reinterpret_cast<sockaddr*>(&Address), Length) != 0) {
    // The destructor does not run for a constructor that throws, so the socket is closed here.
    close(FSocket);
    throw SystemError("connect to " + AAddress + " port " + std::to_string(APort));
  }
}

TRawConnection::~TRawConnection() {
  if (FSocket >= 0) close(FSocket);
}

void TRawConnection::Reset() {
  const linger Abort{1, 0};  // a close that sends RST
  setsockopt(FSocket, SOL_SOCKET, SO_LINGER, &Abort, sizeof Abort);
  close(FSocket);
  // Keeps the destructor from closing this number again, when it may already belong to another
  // open file. With `FClosed` set, later reads return empty at once.
  FSocket = -1;
  FClosed = true;
}

bool TRawConnection::Send(const std::string& AData) {
  std::size_t Done = 0;
  while (Done < AData.size()) {
    // May take only part of the data, hence the loop. Without MSG_NOSIGNAL, sending to a closed
    // peer would raise SIGPIPE and end the whole test program.
    ssize_t N = send(FSocket, AData.data() + Done, AData.size() - Done, MSG_NOSIGNAL);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return false;
    Done += static_cast<std::size_t>(N);
  }
  return true;
}

bool TRawConnection::ReadSome(std::string& AInto, std::chrono::milliseconds ATimeout,
                              std::size_t AMax) {
  pollfd Poll{FSocket, POLLIN, 0};
  // A timeout or an interrupted poll returns false without setting `FClosed`, so `ReadFor` tries
  // again while time is left.
  if (poll(&Poll, 1, static_cast<int>(ATimeout.count())) <= 0) return false;
  char Buffer[65536];
  // `AMax` must not be 0: `recv` would then return 0, which reads as a close. The loop condition
  // in `ReadFor` ensures that.
  ssize_t N = recv(FSocket, Buffer, std::min(sizeof Buffer, AMax), 0);
  if (N <= 0) {
    FClosed = true;  // an orderly close or a reset: either way the peer is gone
    return false;
  }
  AInto.append(Buffer, static_cast<std::size_t>(N));
  return true;
}

std::string TRawConnection::ReadSomeFor(std::size_t AMax, std::chrono::milliseconds ATimeout) {
  return ReadFor(ATimeout, std::string(), AMax);
}

std::string TRawConnection::ReadUntilClosed(std::chrono::milliseconds ATimeout) {
  return ReadFor(ATimeout, std::string(), SIZE_MAX);
}

std::string TRawConnection::ReadUntil(const std::string& AText,
                                      std::chrono::milliseconds ATimeout) {
  return ReadFor(ATimeout, AText, SIZE_MAX);
}

std::string TRawConnection::ReadFor(std::chrono::milliseconds ATimeout, const std::string& AText,
                                    std::size_t AMax) {
  std::string Received;
  auto Deadline = TClock::now() + ATimeout;
  // The text is searched in all that was received, so it is found even when it came in two pieces.
  // The result may run on past it.
  while (!FClosed && Received.size() < AMax &&
         (AText.empty() || Received.find(AText) == std::string::npos)) {
    auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now());
    // A negative timeout would make `poll` wait forever. Less than a millisecond left rounds to 0
    // and ends the loop too.
    if (Left.count() <= 0) break;
    ReadSome(Received, Left, AMax - Received.size());
  }
  return Received;
}

std::optional<std::string> TRawAnswer::Field(std::string_view AName) const {
  const std::string Name = LowerCase(AName);
  // The first of equal names: equal keys keep the order they were added in.
  auto It = Fields.lower_bound(Name);
  // For a missing name `lower_bound` stops at the next greater one: "date" may land on "server".
  if (It == Fields.end() || It->first != Name) return std::nullopt;
  return It->second;
}

// `FAt` moves only at the very end, so each early return leaves the text unread and a caller may
// try again with another `ABody`.
std::optional<TRawAnswer> TAnswerReader::Next(TAnswerBody ABody) {
  const std::string_view Text = Rest();
  const std::size_t HeaderEnd = Text.find("\r\n\r\n");
  if (!Text.starts_with("HTTP/") || HeaderEnd == std::string_view::npos) return std::nullopt;
  TRawAnswer Answer;
  const std::size_t StatusEnd = Text.find("\r\n");
  Answer.StatusLine = Text.substr(0, StatusEnd);
  // "HTTP/1.1 200 OK": the code is the three digits after the first space.
  const std::size_t Space = Answer.StatusLine.find(' ');
  if (Space == std::string::npos || !IsDigits(Answer.StatusLine.substr(Space + 1, 3)))
    return std::nullopt;
  Answer.Status = std::stoi(Answer.StatusLine.substr(Space + 1, 3));
  // `HeaderEnd` is where the last field's own line end starts. In "HTTP/1.1 200 OK\r\nA:
  // b\r\n\r\n" the field starts at 17 and `HeaderEnd` is 21; after it `At` is 23 and the loop
  // stops. Without fields it does not run at all.
  for (std::size_t At = StatusEnd + 2; At < HeaderEnd + 2;) {
    const std::size_t LineEnd = Text.find("\r\n", At);
    const std::string_view Line = Text.substr(At, LineEnd - At);
    const std::size_t Colon = Line.find(':');
    if (Colon == std::string_view::npos) return std::nullopt;
    const std::size_t ValueAt = Line.find_first_not_of(' ', Colon + 1);
    Answer.Fields.emplace(LowerCase(Line.substr(0, Colon)),
                          ValueAt == std::string_view::npos ? "" : Line.substr(ValueAt));
    At = LineEnd + 2;
  }
  const std::size_t BodyAt = HeaderEnd + 4;
  std::size_t Length = 0;
  if (ABody == TAnswerBody::ToEnd) {
    Length = Text.size() - BodyAt;
  } else if (ABody == TAnswerBody::Framed && Answer.Status >= 200 && Answer.Status != 204 &&
             Answer.Status != 304) {
    const std::string Declared = Answer.Field("Content-Length").value_or("0");
    // Refuses values such as "-1", which `stoul` would wrap to a huge length.
    if (!IsDigits(Declared)) return std::nullopt;
    Length = std::stoul(Declared);
  }
  // The body is not all there: a declared length of 5 with 3 bytes left is no whole answer.
  if (Text.size() - BodyAt < Length) return std::nullopt;
  Answer.Body = Text.substr(BodyAt, Length);
  // Added, not assigned, since `BodyAt` counts from the start of `Rest`, not of `FText`.
  FAt += BodyAt + Length;
  return Answer;
}

std::vector<int> Statuses(const std::string& AText) {
  std::vector<int> Result;
  TAnswerReader Reader(AText);
  while (std::optional<TRawAnswer> Answer = Reader.Next()) Result.push_back(Answer->Status);
  // A 100, a 200 and then a cut-off answer give {100, 200, -1}; empty text gives an empty list.
  if (!Reader.Rest().empty()) Result.push_back(-1);
  return Result;
}

TRawAnswer Exchange(std::uint16_t APort, const std::string& ARequest) {
  TRawConnection Connection(APort);
  // The result is not looked at: a host that answers and closes before taking the whole request
  // may still have left an answer to read.
  Connection.Send(ARequest);
  const std::string Received = Connection.ReadUntilClosed();
  std::optional<TRawAnswer> Answer = TAnswerReader(Received).Next(TAnswerBody::ToEnd);
  if (!Answer) throw std::runtime_error("no answer to\n" + ARequest + "\ngot\n" + Received);
  // The read also ends on its timeout, and `ToEnd` takes whatever arrived as the body, so without
  // this check a partial body could pass as a whole one.
  if (!Connection.Closed())
    throw std::runtime_error("the host keeps the connection open after its answer to\n" + ARequest);
  return *Answer;
}

}  // namespace QuarnelHost::testing
