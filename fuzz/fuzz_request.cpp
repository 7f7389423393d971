// Fuzz target for the host's request reading: the real server listens on a loopback port in
// this process, and each input is sent to it over a fresh connection as raw bytes, the write
// side then shut. The first byte sets how many bytes go per send (so that a header or a chunk
// line arrives in pieces); the rest is the request text. The host must close the connection
// within a bound (a hang is a failure), and whatever it answers must be HTTP answers. The
// request record is also read from the input directly, through Beast's parser without a socket,
// and its refusal rules and access rules asked; so are the field checks beside the parser and the
// signature rules. An input that carries credentials ("sig=" or "Authorization") goes to a second
// server whose writes need them, so that the session's access decision reads it too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "hostapi/ResourceTypes.h"
#include "http/Access.h"
#include "http/RequestChecks.h"
#include "http/SignedUrl.h"
#include "http/WriteAuth.h"
#include "resources/Router.h"
#include "server/HttpServer.h"

namespace {

using namespace QuarnelHost;

class TFuzzResource : public rtl::TObject {
 public:
  explicit TFuzzResource(rtl::TComponent*) {}
  // POST fuzz/echo: answers the request body.
  void PostEcho(Host::TEndpointContext&, Host::TEndpointRequest& ARequest,
                Host::TEndpointResponse& AResponse) {
    AResponse.GetBody().SetStream(&ARequest.GetBody().GetStream(), "application/octet-stream",
                                  false);
  }
  // GET fuzz/{item}: answers the item's name.
  void GetItem(Host::TEndpointContext&, Host::TEndpointRequest& ARequest,
               Host::TEndpointResponse& AResponse) {
    AResponse.GetBody().SetBytes(ARequest.GetParams().GetValue("item"), "text/plain");
  }
};

const Host::TEndpointInfo ENDPOINTS[] = {
    Host::Endpoint<&TFuzzResource::PostEcho>("PostEcho", "echo"),
    Host::Endpoint<&TFuzzResource::GetItem>("GetItem", "{item}"),
};
const Host::TResourceTypeInfo INFO =
    Host::ResourceType<TFuzzResource>("TFuzzResource", "fuzz", ENDPOINTS);

const std::string KEYS = "k1 " + std::string(64, 'a');
const std::string TOKENS = "token";

// The credentials of the guarded server, read from files that are gone once read; kept for the
// whole run.
TCredentialStore& Credentials() {
  static TCredentialStore* const STORE = [] {
    char Dir[] = "/tmp/fuzz_request.XXXXXX";
    if (!mkdtemp(Dir)) std::abort();
    const std::string Keys = std::string(Dir) + "/keys", Tokens = std::string(Dir) + "/tokens";
    for (const auto& [Path, Text] : {std::pair{Keys, KEYS}, std::pair{Tokens, TOKENS}}) {
      std::FILE* File = std::fopen(Path.c_str(), "w");
      if (!File || std::fputs(Text.c_str(), File) < 0 || std::fclose(File) != 0) std::abort();
    }
    auto* Store = new TCredentialStore(Keys, Tokens);
    // Nothing rereads them: the run sends no SIGHUP.
    std::remove(Keys.c_str());
    std::remove(Tokens.c_str());
    rmdir(Dir);
    return Store;
  }();
  return *STORE;
}

// The server for the whole run, started on the first input; never stopped (the process ends).
// The guarded one asks credentials of writes and of reads.
std::uint16_t Start(bool AGuarded) {
  spdlog::set_level(spdlog::level::off);
  auto* Router = new TRouter();
  Router->Add(INFO, "fuzz");
  TServerConfig Config;
  if (AGuarded) {
    Config.Credentials = &Credentials();
    Config.Access.Auth.ReadSigned = true;
  }
  Config.Address = "127.0.0.1";
  Config.Port = 0;
  Config.Threads = 2;
  Config.SaveThreads = 2;
  Config.Limits.MaxBody = 64 * 1024;
  Config.Limits.BodyBudget = 1 << 20;
  Config.Limits.MinBodyRate = 0;
  Config.Limits.HeaderDeadline = std::chrono::seconds(2);
  Config.Limits.BodyIdle = std::chrono::seconds(2);
  Config.Limits.KeepAliveIdle = std::chrono::seconds(2);
  Config.Limits.Linger = std::chrono::seconds(1);
  auto* Server = new TServer(Config, *Router);
  const std::string Url = Server->Url();
  std::thread([Server] { Server->Run(); }).detach();
  return static_cast<std::uint16_t>(std::stoi(Url.substr(Url.rfind(':') + 1)));
}

std::uint16_t ServerPort(bool AGuarded) {
  static const std::uint16_t OPEN = Start(false);
  static const std::uint16_t GUARDED = Start(true);
  return AGuarded ? GUARDED : OPEN;
}

// Reads the request record from `AText` as the session does, and asks the rules of it; the record
// must be one the planner and the log can take whatever the input.
void ReadRecord(std::string_view AText) {
  if (AText.empty()) return;  // the parser may be told of an end only after some bytes
  const TRequestLimits Limits{.MaxBody = 64 * 1024, .MaxHeader = 16 * 1024};
  boost::beast::http::request_parser<boost::beast::http::empty_body> Parser;
  Parser.header_limit(Limits.MaxHeader);
  Parser.body_limit(Limits.MaxBody);
  boost::beast::error_code Error;
  std::size_t Used = Parser.put(boost::asio::buffer(AText.data(), AText.size()), Error);
  if (Error == boost::beast::http::error::need_more) {
    // Input that ends before the parser took a byte is a connection that closed before a
    // request: the session reads no record of it, and the parser takes no end of it.
    if (!Parser.got_some()) return;
    Parser.put_eof(Error);
    Used = 0;
  }
  TIncoming Incoming("127.0.0.1:1");
  ReadRequest(Parser.get(), Parser, AText.substr(0, Used), Limits.MaxHeaderFields, Incoming);
  if (Error) {
    (void)ParseRefusal(Error, TReading::Header, AText.substr(Used), 64 * 1024, Limits);
    (void)ParseRefusal(Error, TReading::Chunks, AText.substr(Used), 64 * 1024, Limits);
  } else if (auto Refusal = HeaderRefusal(Incoming.Head, Limits)) {
    (void)RefusalAnswer(*Refusal);
  } else {
    static const TAccessPolicy POLICY{{"localhost", "127.0.0.1:8080"}, {true}};
    static const TCorsPolicy CORS{false, {"https://good.example"}};
    const TAccessDecision Access =
        DecideAccess(POLICY, CORS, &Credentials(), Incoming.Head, {}, 1767225600);
    if (Access.Refusal) (void)RefusalAnswer(*Access.Refusal);
  }
  if (Incoming.Head.Fields <= Limits.MaxHeaderFields &&
      Incoming.Request.GetHeaders().GetFields().size() > Incoming.Head.Fields)
    __builtin_trap();  // more fields lent to the endpoint than the header has
}

void CheckHeaderRules(std::string_view AText) {
  ReadRecord(AText);
  (void)IsValidHostValue(AText);
  (void)ClassifyTransferEncoding(true, AText);
  (void)IsContinueExpectation(AText);
  (void)HasFoldedLine(AText);
  (void)StartsWithLastChunkLine(AText);
}

// The input as a request target and as an Authorization value, through the signature rules;
// hiding the signatures of a logged target twice changes nothing the first time did not.
void CheckSignatureRules(std::string_view AText) {
  static const TCredentials CREDENTIALS{
      std::make_shared<const TSigningKeys>(TSigningKeys::Parse(KEYS, "keys")),
      std::make_shared<const TWriteTokens>(TWriteTokens::Parse(TOKENS, "tokens"))};
  (void)HostAllowed({"localhost", "[::1]:8080"}, AText);
  (void)OriginMayChange({false, {"https://good.example"}}, "POST", AText);
  (void)SignedPath(AText);
  for (const char* Method : {"POST", "GET"})
    (void)Authorize({true}, CREDENTIALS, {Method, AText, AText, AText.size(), true}, 1767225600);
  const std::string Logged = LogTarget(AText);
  if (LogTarget(Logged) != Logged) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  if (ASize == 0) return 0;
  const std::size_t Piece = 1 + AData[0] * 8;
  const std::string_view Request(reinterpret_cast<const char*>(AData + 1), ASize - 1);
  CheckHeaderRules(Request);
  CheckSignatureRules(Request);

  const int Socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Socket < 0) std::abort();
  const int One = 1;
  setsockopt(Socket, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
  // Each input is one connection, tens of thousands a run, and each leaves a TIME_WAIT entry
  // for a minute: going out from one of 250 loopback addresses in turn keeps the ports of any
  // one address from running out.
  static std::uint32_t Connections = 0;
  sockaddr_in Source{};
  Source.sin_family = AF_INET;
  Source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + Connections++ % 250);
  if (bind(Socket, reinterpret_cast<sockaddr*>(&Source), sizeof Source) != 0) {
    std::perror("fuzz_request: bind");
    std::abort();
  }
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  const bool Credentialed = Request.find("sig=") != std::string_view::npos ||
                            Request.find("uthorization") != std::string_view::npos;
  Address.sin_port = htons(ServerPort(Credentialed));
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0) {
    std::perror("fuzz_request: connect");
    std::abort();
  }

  std::string Received;
  char Buffer[65536];
  // Takes what the host sent within `ATimeoutMs`; false once the host has closed or reset.
  auto ReadWhatIsThere = [&](int ATimeoutMs) {
    pollfd Poll{Socket, POLLIN, 0};
    if (poll(&Poll, 1, ATimeoutMs) <= 0) return true;
    const ssize_t N = recv(Socket, Buffer, sizeof Buffer, 0);
    if (N <= 0) return false;
    Received.append(Buffer, static_cast<std::size_t>(N));
    return true;
  };
  // The host may answer and close before it has read everything; what it does not take is
  // dropped here.
  for (std::size_t At = 0; At < Request.size(); At += Piece) {
    const std::size_t Count = std::min(Piece, Request.size() - At);
    if (send(Socket, Request.data() + At, Count, MSG_NOSIGNAL) != static_cast<ssize_t>(Count))
      break;
    ReadWhatIsThere(0);
  }
  shutdown(Socket, SHUT_WR);
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (ReadWhatIsThere(100))  // until the host is done with this connection
    if (std::chrono::steady_clock::now() > Deadline) __builtin_trap();  // the host hangs
  close(Socket);
  if (!Received.empty() && Received.rfind("HTTP/1.", 0) != 0) __builtin_trap();
  return 0;
}
