// The ceiling of GETs on this machine: the least a real HTTP/1.1 file server does for each
// request, so the load benchmark can say how near the host comes to what the loopback and the
// load generator allow. Each of THREADS threads has a listening socket of its own (SO_REUSEPORT)
// and an epoll loop; a connection reads up to the blank line ending each request, and answers
// GET /images/NAME/photo with a header built once a second (status, Content-Type, Content-Length,
// Date) sent with MSG_MORE and sendfile from a descriptor opened at start. Connections are kept
// alive, pipelined requests wait their turn; "Connection: close", HTTP/1.0 and a request with a
// body (which it does not read) close after the answer; a name it does not serve is 404, anything
// else but GET is 405 and closes.
//
//   ceiling ADDRESS PORT THREADS DIR NAME...      (serves DIR/NAME.jpg for each NAME)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void Fail(const std::string& AWhat) {
  throw std::runtime_error(AWhat + ": " + std::strerror(errno));
}

struct TFile {
  std::string Target;  // "/images/NAME/photo"
  int Handle;
  off_t Size;
};

struct TConnection {
  explicit TConnection(int ASocket) : Socket(ASocket) {}
  int Socket;
  char In[16 * 1024];
  std::size_t Held = 0;
  std::string Head;  // header bytes still to send
  std::size_t HeadSent = 0;
  const TFile* File = nullptr;  // whose bytes follow the header
  off_t Offset = 0;
  bool CloseAfter = false;
  std::uint32_t Waiting = EPOLLIN;  // what the epoll set waits for
};

// One loop: its listener, its connections, and its copy of the answer headers for this second.
class TLoop {
 public:
  TLoop(const sockaddr_in& AAddress, const std::vector<TFile>& AFiles) : FFiles(AFiles) {
    FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int On = 1;
    ::setsockopt(FListener, SOL_SOCKET, SO_REUSEADDR, &On, sizeof On);
    ::setsockopt(FListener, SOL_SOCKET, SO_REUSEPORT, &On, sizeof On);
    if (::bind(FListener, reinterpret_cast<const sockaddr*>(&AAddress), sizeof AAddress) != 0 ||
        ::listen(FListener, 4096) != 0)
      Fail("cannot listen");
    FPoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event Event{EPOLLIN, {.fd = FListener}};
    ::epoll_ctl(FPoll, EPOLL_CTL_ADD, FListener, &Event);
  }

  void Run() {
    epoll_event Events[256];
    for (;;) {
      const int Count = ::epoll_wait(FPoll, Events, 256, -1);
      for (int I = 0; I < Count; ++I) {
        const int Socket = Events[I].data.fd;
        if (Socket == FListener) {
          Accept();
        } else if (!Serve(*FConnections[Socket])) {
          ::close(Socket);  // also leaves the epoll set
          FConnections[Socket].reset();
        }
      }
    }
  }

 private:
  void Accept() {
    for (int Socket;
         (Socket = ::accept4(FListener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
      const int On = 1;
      ::setsockopt(Socket, IPPROTO_TCP, TCP_NODELAY, &On, sizeof On);
      if (FConnections.size() <= static_cast<std::size_t>(Socket)) FConnections.resize(Socket + 1);
      FConnections[Socket] = std::make_unique<TConnection>(Socket);
      epoll_event Event{EPOLLIN | EPOLLRDHUP, {.fd = Socket}};
      ::epoll_ctl(FPoll, EPOLL_CTL_ADD, Socket, &Event);
    }
  }

  // Sends what is pending, then answers the requests held, reading once when none is; false
  // when the connection is to close.
  bool Serve(TConnection& AConnection) {
    bool Read = false;
    for (;;) {
      if (AConnection.HeadSent < AConnection.Head.size() || AConnection.File) {
        const int Sent = Send(AConnection);
        if (Sent < 0) return false;
        if (Sent == 0) return Wait(AConnection, EPOLLOUT);
        if (AConnection.CloseAfter) return false;
      }
      const std::string_view Held(AConnection.In, AConnection.Held);
      const std::size_t End = Held.find("\r\n\r\n");
      if (End != std::string_view::npos) {
        Plan(AConnection, Held.substr(0, End + 2));
        std::memmove(AConnection.In, AConnection.In + End + 4, AConnection.Held - End - 4);
        AConnection.Held -= End + 4;
        continue;
      }
      if (Read) return Wait(AConnection, EPOLLIN);
      if (AConnection.Held == sizeof AConnection.In) return false;
      const ssize_t Got = ::recv(AConnection.Socket, AConnection.In + AConnection.Held,
                                 sizeof AConnection.In - AConnection.Held, 0);
      if (Got == 0 || (Got < 0 && errno != EAGAIN)) return false;
      if (Got > 0) AConnection.Held += static_cast<std::size_t>(Got);
      Read = true;
    }
  }

  // 1 when the answer is out, 0 when the socket is full, -1 on error.
  static int Send(TConnection& AConnection) {
    while (AConnection.HeadSent < AConnection.Head.size()) {
      const ssize_t Sent =
          ::send(AConnection.Socket, AConnection.Head.data() + AConnection.HeadSent,
                 AConnection.Head.size() - AConnection.HeadSent,
                 AConnection.File ? MSG_MORE | MSG_NOSIGNAL : MSG_NOSIGNAL);
      if (Sent < 0) return errno == EAGAIN ? 0 : -1;
      AConnection.HeadSent += static_cast<std::size_t>(Sent);
    }
    while (AConnection.File && AConnection.Offset < AConnection.File->Size) {
      const ssize_t Sent =
          ::sendfile(AConnection.Socket, AConnection.File->Handle, &AConnection.Offset,
                     static_cast<std::size_t>(AConnection.File->Size - AConnection.Offset));
      if (Sent < 0) return errno == EAGAIN ? 0 : -1;
    }
    AConnection.File = nullptr;
    return 1;
  }

  bool Wait(TConnection& AConnection, std::uint32_t AWhat) {
    if (AConnection.Waiting != AWhat) {
      epoll_event Event{AWhat | EPOLLRDHUP, {.fd = AConnection.Socket}};
      ::epoll_ctl(FPoll, EPOLL_CTL_MOD, AConnection.Socket, &Event);
      AConnection.Waiting = AWhat;
    }
    return true;
  }

  // The answer to the request whose header block (request line and fields, each line ending in
  // CRLF) is `ARequest`.
  void Plan(TConnection& AConnection, std::string_view ARequest) {
    const std::size_t Space = ARequest.find(' ');
    const std::size_t Second = ARequest.find(' ', Space + 1);
    const std::string_view Method = ARequest.substr(0, Space);
    const std::string_view Target = ARequest.substr(Space + 1, Second - Space - 1);
    const std::string_view Version = ARequest.substr(Second + 1, ARequest.find('\r') - Second - 1);
    AConnection.CloseAfter = Version != "HTTP/1.1" || EndsConnection(ARequest);
    AConnection.HeadSent = 0;
    AConnection.Offset = 0;
    RefreshHeads();
    if (Method != "GET") {
      AConnection.CloseAfter = true;
      AConnection.Head =
          "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\nContent-Length: 0\r\nConnection: "
          "close\r\n" +
          FDate + "\r\n";
      return;
    }
    for (std::size_t I = 0; I < FFiles.size(); ++I)
      if (FFiles[I].Target == Target) {
        AConnection.Head = FHeads[I];
        AConnection.File = &FFiles[I];
        return;
      }
    AConnection.Head = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n" + FDate + "\r\n";
  }

  // Whether a field of the request asks to close or announces a body.
  static bool EndsConnection(std::string_view ARequest) {
    static constexpr std::string_view FIELDS[] = {"connection: close\r\n",
                                                  "content-length:", "transfer-encoding:"};
    for (std::size_t At = 0; (At = ARequest.find("\r\n", At)) != std::string_view::npos; At += 2)
      for (std::string_view Field : FIELDS)
        if (ARequest.size() - At - 2 >= Field.size() &&
            ::strncasecmp(ARequest.data() + At + 2, Field.data(), Field.size()) == 0)
          return true;
    return false;
  }

  void RefreshHeads() {
    const std::time_t Now = std::time(nullptr);
    if (Now == FSecond) return;
    FSecond = Now;
    char Date[64];
    std::tm Parts{};
    ::gmtime_r(&Now, &Parts);
    std::strftime(Date, sizeof Date, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &Parts);
    FDate = Date;
    FHeads.clear();
    for (const TFile& File : FFiles)
      FHeads.push_back("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                       std::to_string(File.Size) + "\r\n" + FDate + "\r\n");
  }

  const std::vector<TFile>& FFiles;
  int FListener;
  int FPoll;
  std::time_t FSecond = 0;
  std::string FDate;
  std::vector<std::string> FHeads;  // the 200 header of each file, for this second
  std::vector<std::unique_ptr<TConnection>> FConnections;  // by socket
};

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: ceiling ADDRESS PORT THREADS DIR NAME...\n");
    return 2;
  }
  try {
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(static_cast<std::uint16_t>(std::stoul(argv[2])));
    if (::inet_pton(AF_INET, argv[1], &Address.sin_addr) != 1)
      throw std::runtime_error(std::string("not an IPv4 address: ") + argv[1]);
    std::vector<TFile> Files;
    for (int I = 5; I < argc; ++I) {
      const std::string Path = std::string(argv[4]) + "/" + argv[I] + ".jpg";
      const int Handle = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat Status {};
      if (Handle < 0 || ::fstat(Handle, &Status) != 0) Fail("cannot open " + Path);
      Files.push_back({"/images/" + std::string(argv[I]) + "/photo", Handle, Status.st_size});
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::unique_ptr<TLoop>> Loops;
    for (unsigned I = std::stoul(argv[3]); I > 0; --I)
      Loops.push_back(std::make_unique<TLoop>(Address, Files));
    std::printf("listening on http://%s:%s\n", argv[1], argv[2]);
    std::fflush(stdout);
    std::vector<std::thread> Threads;
    for (auto& Loop : Loops) Threads.emplace_back([&Loop] { Loop->Run(); });
    for (std::thread& Thread : Threads) Thread.join();
  } catch (const std::exception& E) {
    std::fprintf(stderr, "ceiling: %s\n", E.what());
    return 1;
  }
}
