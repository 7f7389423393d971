// What an operator relies on when the host runs as a service, over a real socket with the
// fixture module: the service manager's readiness and stop notifications, and /health.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/HostProcess.h"

namespace {

using namespace QuarnelHost::testing;
using namespace rtl::testing;

const std::string ECHO_MODULE = FixtureModule("echo");

// A datagram socket standing in for the service manager's notification socket, named in
// NOTIFY_SOCKET for the hosts started while it lives.
class TNotifySocket {
 public:
  explicit TNotifySocket(const std::string& APath) : FPath(APath) {
    FSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un Address{};
    Address.sun_family = AF_UNIX;
    FPath.copy(Address.sun_path, sizeof(Address.sun_path) - 1);
    if (FSocket < 0 || bind(FSocket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0)
      throw std::runtime_error("cannot bind " + FPath);
    setenv("NOTIFY_SOCKET", FPath.c_str(), 1);
  }
  ~TNotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    close(FSocket);
  }
  // The next message, or "" when none comes within 10 s.
  std::string Next() {
    pollfd Poll{FSocket, POLLIN, 0};
    if (poll(&Poll, 1, 10000) != 1) return "";
    char Buffer[512];
    ssize_t Got = recv(FSocket, Buffer, sizeof(Buffer), 0);
    return Got > 0 ? std::string(Buffer, static_cast<std::size_t>(Got)) : "";
  }

 private:
  std::string FPath;
  int FSocket = -1;
};

TEST(Service, TellsTheServiceManagerWhenReadyAndWhenStopping) {
  TTempDir Dir;
  TNotifySocket Manager(Dir.File("notify"));
  THostProcess Host({"--module", ECHO_MODULE});
  EXPECT_EQ(Manager.Next(), "READY=1");  // sent after the "listening on" line
  EXPECT_EQ(Curl({Host.Url() + "/fixture/nothing"}).Status, 200);
  EXPECT_EQ(Host.Stop(), 0);
  EXPECT_EQ(Manager.Next(), "STOPPING=1");
}

TEST(Service, HealthAnswers503OnceAStopBeginsWhileTheListenerStillServes) {
  THostProcess Host({"--module", ECHO_MODULE, "--stop-delay", "60"});
  TCurlResult Ok = Curl({Host.Url() + "/health?probe=1"});
  EXPECT_EQ(Ok.Status, 200);
  EXPECT_EQ(Ok.Body, R"({"status":"ok"})");
  EXPECT_EQ(Ok.Header("Content-Type"), "application/json");
  TCurlResult Post = Curl({"-X", "POST", Host.Url() + "/health"});
  EXPECT_EQ(Post.Status, 405);
  EXPECT_EQ(Post.Header("Allow"), "GET, HEAD, OPTIONS");

  Host.Signal(SIGTERM);
  TCurlResult Stopping;
  for (int Try = 0; Try < 200; ++Try) {  // the signal arrives within moments
    Stopping = Curl({Host.Url() + "/health"});
    if (Stopping.Status != 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Stopping.Status, 503);
  EXPECT_EQ(Stopping.Body, R"({"status":"stopping"})");
  EXPECT_EQ(Curl({Host.Url() + "/fixture/nothing"}).Status, 200) << "new connections still served";
  EXPECT_TRUE(Host.Running());
  Host.Signal(SIGTERM);  // the second signal cuts the delay short
  EXPECT_EQ(Host.Stop(), 0);
  EXPECT_NE(Host.Log().find("stopping in 60 s"), std::string::npos) << Host.Log();
}

}  // namespace
