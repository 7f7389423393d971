// Metrics with prometheus-cpp. Metrics are created on first use per label set and kept in
// maps of their own, so that a request costs one lock and a lookup, not a family's Add.
#include "telemetry/Metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

namespace QuarnelHost {

namespace {

constexpr std::array<std::string_view, 7> METHODS = {"GET",    "HEAD",    "POST", "PUT",
                                                     "DELETE", "OPTIONS", "PATCH"};

// Compares exactly, so "get" becomes "OTHER". The fixed list holds the label to eight values;
// otherwise a client could add a series and a map entry with each method it makes up.
std::string MethodLabel(std::string_view AMethod) {
  for (std::string_view Known : METHODS)
    if (AMethod == Known) return std::string(Known);
  return "OTHER";
}

// Integer division picks the class: 404 / 100 gives "4xx". Anything outside 100 to 599, such as 0,
// is "other", which bounds the label to six values.
std::string StatusClass(int AStatus) {
  return AStatus >= 100 && AStatus <= 599 ? std::to_string(AStatus / 100) + "xx" : "other";
}

// A counter without labels whose value is kept elsewhere.
prometheus::MetricFamily CounterFamily(std::string AName, std::string AHelp, std::uint64_t AValue) {
  // Builds by hand the same structure the registry's Collect returns, so that the serializer can
  // write it beside the registered families. The double holds counts exactly up to 2^53.
  prometheus::ClientMetric Metric;
  Metric.counter.value = static_cast<double>(AValue);
  return {std::move(AName), std::move(AHelp), prometheus::MetricType::Counter, {Metric}};
}

}  // namespace

// Holds the registry and direct references to what is registered in it. Metrics without labels are
// added in the constructor and so show 0 from the first scrape; labelled ones are added when a
// label set first occurs.
struct TMetrics::TImpl {
  explicit TImpl(const rtl::TDirectorySyncGroup* ADirectorySyncs)
      : DirectorySyncs(ADirectorySyncs),
        Registry(std::make_shared<prometheus::Registry>()),
        Requests(prometheus::BuildCounter()
                     .Name("quarnel_http_requests_total")
                     .Help("Requests answered, by route template, method and status class")
                     .Register(*Registry)),
        Latency(prometheus::BuildHistogram()
                    .Name("quarnel_http_request_duration_seconds")
                    .Help("Time from the request's first byte to the answer's last, by route")
                    .Register(*Registry)),
        Received(prometheus::BuildCounter()
                     .Name("quarnel_http_received_bytes_total")
                     .Help("Request body bytes received")
                     .Register(*Registry)
                     .Add({})),
        Sent(prometheus::BuildCounter()
                 .Name("quarnel_http_sent_bytes_total")
                 .Help("Answer body bytes sent")
                 .Register(*Registry)
                 .Add({})),
        Connections(prometheus::BuildGauge()
                        .Name("quarnel_http_open_connections")
                        .Help("Client connections open")
                        .Register(*Registry)
                        .Add({})),
        Bodies(prometheus::BuildGauge()
                   .Name("quarnel_http_request_bodies_in_flight")
                   .Help("Request bodies held in memory, from their first byte until answered")
                   .Register(*Registry)
                   .Add({})),
        BodyBytes(prometheus::BuildGauge()
                      .Name("quarnel_http_request_body_in_flight_bytes")
                      .Help("Bytes of the request bodies held in memory")
                      .Register(*Registry)
                      .Add({})),
        Saved(prometheus::BuildCounter()
                  .Name("quarnel_uploads_saved_total")
                  .Help("Uploads (POST to a route) answered 2xx")
                  .Register(*Registry)
                  .Add({})),
        SaveFailures(prometheus::BuildCounter()
                         .Name("quarnel_upload_failures_total")
                         .Help("Uploads (POST to a route) answered 5xx")
                         .Register(*Registry)
                         .Add({})),
        Refusals(prometheus::BuildCounter()
                     .Name("quarnel_http_refusals_total")
                     .Help("Requests and connections refused by a limit, by reason")
                     .Register(*Registry)),
        LogDrops(prometheus::BuildCounter()
                     .Name("quarnel_access_log_dropped_lines_total")
                     .Help("Access log lines dropped: the log did not take them in time")
                     .Register(*Registry)
                     .Add({})) {}

  // The caller must hold Lock, as this reads and may extend the map. Key parts are joined by
  // newlines, as in "/health\nGET\n2xx"; the method and class come from fixed sets without
  // newlines, so different label sets cannot share a key.
  prometheus::Counter& Request(const std::string& ARoute, const std::string& AMethod,
                               const std::string& AClass) {
    auto Key = ARoute + '\n' + AMethod + '\n' + AClass;
    auto Found = RequestsByLabels.find(Key);
    if (Found != RequestsByLabels.end()) return *Found->second;
    auto& C = Requests.Add({{"route", ARoute}, {"method", AMethod}, {"status_class", AClass}});
    // The family owns the counter at a fixed address and nothing here removes one, so the pointer
    // stays good as long as the registry.
    RequestsByLabels.emplace(std::move(Key), &C);
    return C;
  }

  // Works like Request and likewise needs Lock held by the caller, with the route alone as key.
  prometheus::Histogram& LatencyOf(const std::string& ARoute) {
    auto Found = LatencyByRoute.find(ARoute);
    if (Found != LatencyByRoute.end()) return *Found->second;
    // Upper bounds in seconds, which must stay in ascending order: 0.003 s falls under 0.005, and
    // anything above 30 s is counted in the implicit +Inf bucket.
    static const prometheus::Histogram::BucketBoundaries BUCKETS = {
        0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
    auto& H = Latency.Add({{"route", ARoute}}, BUCKETS);
    LatencyByRoute.emplace(ARoute, &H);
    return H;
  }

  // Not owned; null leaves the two directory sync series out of the text.
  const rtl::TDirectorySyncGroup* const DirectorySyncs;
  // Must stay declared before the references below: members are initialised in declaration order,
  // and each of those registers itself in *Registry.
  std::shared_ptr<prometheus::Registry> Registry;
  prometheus::Family<prometheus::Counter>& Requests;
  prometheus::Family<prometheus::Histogram>& Latency;
  prometheus::Counter& Received;
  prometheus::Counter& Sent;
  prometheus::Gauge& Connections;
  prometheus::Gauge& Bodies;
  prometheus::Gauge& BodyBytes;
  prometheus::Counter& Saved;
  prometheus::Counter& SaveFailures;
  prometheus::Family<prometheus::Counter>& Refusals;
  prometheus::Counter& LogDrops;

  std::mutex Lock;  // guards the maps below; the metrics themselves are atomic
  std::map<std::string, prometheus::Counter*, std::less<>> RequestsByLabels;
  std::map<std::string, prometheus::Histogram*, std::less<>> LatencyByRoute;
  // The transparent std::less<> lets Refused look up a string_view without building a string; one
  // is built just for a new reason.
  std::map<std::string, prometheus::Counter*, std::less<>> RefusalsByReason;
};

TMetrics::TMetrics(const rtl::TDirectorySyncGroup* ADirectorySyncs)
    : FImpl(std::make_unique<TImpl>(ADirectorySyncs)) {}

// Defined here because unique_ptr needs the complete TImpl to delete it, and the header only
// declares that type.
TMetrics::~TMetrics() = default;

// Updates the labelled metrics under the lock, since finding them may add to the maps, and the
// plain counters after it, since they are atomic. A scrape may therefore see a request in some
// metrics and not yet in others.
void TMetrics::RequestDone(std::string_view ARoute, std::string_view AMethod, int AStatus,
                           double ASeconds, std::uint64_t AReceived, std::uint64_t ASent) {
  const std::string Route(ARoute.empty() ? "unmatched" : ARoute), Method = MethodLabel(AMethod);
  {
    std::lock_guard Guard(FImpl->Lock);
    FImpl->Request(Route, Method, StatusClass(AStatus)).Increment();
    FImpl->LatencyOf(Route).Observe(ASeconds);
  }
  FImpl->Received.Increment(static_cast<double>(AReceived));
  FImpl->Sent.Increment(static_cast<double>(ASent));
  // Tests ARoute, not Route, so that an unmatched POST, labelled "unmatched" by now, is not taken
  // for an upload. A POST answered 404 on a route counts as neither saved nor failed.
  if (Method == "POST" && !ARoute.empty() && ARoute != "/health") {
    if (AStatus >= 200 && AStatus <= 299) FImpl->Saved.Increment();
    if (AStatus >= 500 && AStatus <= 599) FImpl->SaveFailures.Increment();
  }
}

// Each new reason adds a series that lasts as long as the metrics, so callers should draw reasons
// from a small fixed set. The lock spans lookup and insertion, so two threads cannot both add the
// same reason.
void TMetrics::Refused(std::string_view AReason) {
  std::lock_guard Guard(FImpl->Lock);
  auto Found = FImpl->RefusalsByReason.find(AReason);
  if (Found == FImpl->RefusalsByReason.end())
    Found =
        FImpl->RefusalsByReason
            .emplace(std::string(AReason), &FImpl->Refusals.Add({{"reason", std::string(AReason)}}))
            .first;
  Found->second->Increment();
}

void TMetrics::AccessLinesDropped(std::uint64_t ALines) {
  FImpl->LogDrops.Increment(static_cast<double>(ALines));
}

// Each call needs exactly one ConnectionClosed to follow, or the gauge drifts for the life of the
// process.
void TMetrics::ConnectionOpened() { FImpl->Connections.Increment(); }

void TMetrics::ConnectionClosed() { FImpl->Connections.Decrement(); }

// Both arguments are changes, not totals, and negative ones lower the gauges. The two gauges
// change one after the other, so a scrape in between can see the new body count with the old
// bytes.
void TMetrics::BodiesInFlight(int ABodies, std::int64_t ABytes) {
  FImpl->Bodies.Increment(ABodies);
  FImpl->BodyBytes.Increment(static_cast<double>(ABytes));
}

std::string TMetrics::Text() const {
  // Collect returns a snapshot by value, so the families appended below go into this answer alone
  // and never into the registry.
  std::vector<prometheus::MetricFamily> Families = FImpl->Registry->Collect();
  // The group keeps its own counts; they are read as they stand at each scrape.
  if (const rtl::TDirectorySyncGroup* Group = FImpl->DirectorySyncs) {
    // One call supplies both series, so they come from the same reading.
    const rtl::TDirectorySyncGroup::TCounts Counts = Group->Counts();
    Families.push_back(CounterFamily("quarnel_directory_syncs_total",
                                     "Directory syncs that made the saves of endpoint calls "
                                     "durable, each shared by every save waiting for it",
                                     Counts.Syncs));
    Families.push_back(CounterFamily("quarnel_durable_saves_total",
                                     "Files saved by endpoint calls that waited for a directory "
                                     "sync",
                                     Counts.Saves));
  }
  return prometheus::TextSerializer().Serialize(Families);
}

// ABytes is the total so far, not the latest piece; the gauge receives the difference. Hold(100)
// then Hold(250) adds one body and 100 bytes, then no body and 150 bytes. Both totals are cast
// before subtracting, so a smaller total gives a negative change instead of wrapping.
void TBodyInFlight::Hold(std::uint64_t ABytes) {
  if (!FMetrics) return;
  FMetrics->BodiesInFlight(FCounted ? 0 : 1,
                           static_cast<std::int64_t>(ABytes) - static_cast<std::int64_t>(FBytes));
  FCounted = true;
  FBytes = ABytes;
}

// Takes back exactly what Hold added, for example -1 body and -250 bytes. Clearing FCounted makes
// a second call do nothing, which matters because the destructor calls End again after an explicit
// one.
void TBodyInFlight::End() {
  if (!FMetrics || !FCounted) return;
  FMetrics->BodiesInFlight(-1, -static_cast<std::int64_t>(FBytes));
  FCounted = false;
  FBytes = 0;
}

}  // namespace QuarnelHost
