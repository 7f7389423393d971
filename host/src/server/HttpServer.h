// The host's HTTP/1.1 server: a listener, I/O threads that each run an event loop of their own
// with the sessions of the connections it was given, and a save pool for the endpoints that
// may wait on the disk. The server owns its sockets and threads; the router it serves must
// outlive it. Construct and run it on one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "hostapi/ResourceAPI.h"
#include "http/Access.h"
#include "http/AnswerPlan.h"
#include "http/RequestChecks.h"
#include "resources/Router.h"
#include "telemetry/AccessLog.h"
#include "telemetry/Metrics.h"

namespace QuarnelHost {

// The limits and timeouts every connection lives under.
struct TServerLimits : TRequestLimits {
  Host::TFormLimits Form;                      // lent to every request's body
  Host::TPhotoRules Photo;                     // lent to every endpoint call's context
  std::size_t MaxConnections = 1024;           // beyond it a connection is closed at once
  std::size_t MaxConnectionsPerAddress = 256;  // from one client address; 0: no cap
  unsigned IPv6Prefix = 64;                    // bits that make an IPv6 address one client
  std::size_t MaxMetricsConnections = 8;       // on the metrics listener, counted apart
  std::size_t ReadBuffer = 64 * 1024;          // reserved per connection
  std::uint64_t BodyBudget = 1ull << 30;       // bodies held at once; new ones beyond get 503
  unsigned BodyBudgetShare = 10;               // percent of the budget one client may hold
  // Kept free on the file system of each store the modules declare; an upload that would leave
  // less gets 507. None: 1% of the file system or 1 GiB, whichever is smaller.
  std::optional<std::uint64_t> MinFreeSpace;
  std::chrono::seconds HeaderDeadline{10};  // for a whole header block
  std::chrono::seconds BodyIdle{30};        // without body bytes arriving
  std::uint64_t MinBodyRate = 1024;         // bytes a second, slower bodies get 408; 0: off
  std::chrono::seconds BodyRateWindow{30};  // over which the body rate is averaged
  std::chrono::seconds StopDeadline{10};    // for bodies arriving, answers leaving at a stop
  std::chrono::seconds WriteIdle{30};       // without the client taking answer bytes
  std::chrono::seconds KeepAliveIdle{15};   // between requests on one connection
  std::chrono::seconds Linger{2};           // draining input before a close
};

struct TServerConfig {
  std::string Address = "127.0.0.1";
  std::uint16_t Port = 8080;
  unsigned Threads = 1;       // I/O threads, one event loop each; GET endpoints run there
  unsigned SaveThreads = 64;  // the save pool: every endpoint but GET, each may wait on the disk
  TServerLimits Limits;
  TAnswerPolicy Answers;  // Cache-Control and cross-origin answers
  TAccessPolicy Access;   // the Host names answered, and what reads need
  // The signing keys and write tokens, reread on SIGHUP; null when writes need no credentials.
  TCredentialStore* Credentials = nullptr;
  // From a stop signal to the listener's close: /health answers 503 while requests are still
  // served. A second signal ends it early.
  std::chrono::seconds StopDelay{0};
  TAccessLog* AccessLog = nullptr;  // where each answered request is logged; reopened on SIGHUP
  // Shared by the endpoint calls, so that saves in one directory share its syncs; each call
  // syncs its own when null.
  rtl::TDirectorySyncGroup* DirectorySyncs = nullptr;
  // What the sessions count, served as GET /metrics on a listener of its own; none when null.
  TMetrics* Metrics = nullptr;
  std::string MetricsAddress = "127.0.0.1";
  std::uint16_t MetricsPort = 9464;
};

class TServer {
 public:
  // Binds and listens. Throws `rtl::Exception` when the address is invalid or cannot be bound.
  TServer(const TServerConfig& AConfig, const TRouter& ARouter);
  ~TServer();
  TServer(const TServer&) = delete;
  TServer& operator=(const TServer&) = delete;

  // "http://ADDR:PORT" of the bound socket, with the port the system chose for port 0.
  std::string Url() const;
  // "http://ADDR:PORT/metrics" of the metrics listener, or empty without one.
  std::string MetricsUrl() const;

  // Serves until SIGINT or SIGTERM (and the stop delay after it), then stops accepting, closes
  // idle connections, lets the running requests finish and returns once every connection is
  // closed.
  void Run();

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace QuarnelHost
