// The host's metrics in the Prometheus data model, kept with prometheus-cpp's core library and
// served in the text format by the metrics listener (--metrics-listen): requests by route,
// method and status class, latency by route, bytes in and out, open connections, request
// bodies held in memory, uploads saved and failed, refusals by reason, the directory syncs and
// saves of the shared directory syncs, and access log lines dropped. One `TMetrics` per server;
// every member may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "rtl/Classes.h"

namespace QuarnelHost {

class TMetrics {
 public:
  // Shows the counts of `ADirectorySyncs` when it is set; it must outlive the metrics.
  explicit TMetrics(const rtl::TDirectorySyncGroup* ADirectorySyncs = nullptr);
  ~TMetrics();
  TMetrics(const TMetrics&) = delete;
  TMetrics& operator=(const TMetrics&) = delete;

  // One answered request. `ARoute` is the route template ("/images/{item}/photo"), "/health",
  // or empty when no route matched (labelled "unmatched"); a method outside the usual ones counts
  // as "OTHER". A POST to a route answered 2xx counts as an upload saved, one answered 5xx as a
  // save failure.
  void RequestDone(std::string_view ARoute, std::string_view AMethod, int AStatus, double ASeconds,
                   std::uint64_t AReceived, std::uint64_t ASent);
  // A request or connection the host refused, under the label of its refusal.
  void Refused(std::string_view AReason);
  void ConnectionOpened();
  void ConnectionClosed();
  // The access log dropped `ALines` lines it had no room for.
  void AccessLinesDropped(std::uint64_t ALines);
  // A request body held in memory: `ABodies` more (or fewer) of them, `ABytes` more (or fewer)
  // bytes.
  void BodiesInFlight(int ABodies, std::int64_t ABytes);

  // Every metric in the Prometheus text format, version 0.0.4.
  std::string Text() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

// One request body's place in the in-flight gauges, from its first byte until the request is
// done or its connection closes; counts nothing without metrics. Used by one thread at a time.
class TBodyInFlight {
 public:
  explicit TBodyInFlight(TMetrics* AMetrics) : FMetrics(AMetrics) {}
  ~TBodyInFlight() { End(); }
  TBodyInFlight(const TBodyInFlight&) = delete;
  TBodyInFlight& operator=(const TBodyInFlight&) = delete;

  // `ABytes` of the body have arrived; the first call counts the body.
  void Hold(std::uint64_t ABytes);
  // The body is freed.
  void End();

 private:
  TMetrics* const FMetrics;
  bool FCounted = false;
  std::uint64_t FBytes = 0;
};

}  // namespace QuarnelHost
