/*
 * Drives the metrics through their public calls and searches the exposition text for whole lines.
 * The newline ending each expected value keeps 1 from matching 10.
 */
#include "telemetry/Metrics.h"

#include <gtest/gtest.h>

namespace QuarnelHost {
namespace {

TEST(TMetrics, CountsByLabelAndKeepsGaugesBalanced) {
  TMetrics Metrics;
  // Together the three requests receive 10 + 10 + 0 = 20 bytes and send 0 + 30 + 40 = 70.
  Metrics.RequestDone("/images/{item}/photo", "POST", 200, 0.01, 10, 0);
  Metrics.RequestDone("/images/{item}/photo", "POST", 500, 0.01, 10, 30);
  Metrics.RequestDone("", "BREW", 404, 0.001, 0, 40);
  {
    TBodyInFlight Body(&Metrics);
    Body.Hold(100);
    // Replaces the 100 rather than adding to it, so the gauge reads 250; leaving the block must
    // bring both body gauges back to 0.
    Body.Hold(250);
    EXPECT_NE(Metrics.Text().find("quarnel_http_request_body_in_flight_bytes 250\n"),
              std::string::npos);
  }
  const std::string Text = Metrics.Text();
  for (const char* Line :
       {"quarnel_http_requests_total{method=\"POST\",route=\"/images/{item}/photo\","
        "status_class=\"5xx\"} 1\n",
        "quarnel_http_requests_total{method=\"OTHER\",route=\"unmatched\",status_class=\"4xx\"} "
        "1\n",
        "quarnel_uploads_saved_total 1\n", "quarnel_upload_failures_total 1\n",
        "quarnel_http_received_bytes_total 20\n", "quarnel_http_sent_bytes_total 70\n",
        "quarnel_http_request_bodies_in_flight 0\n",
        "quarnel_http_request_body_in_flight_bytes 0\n"})
    EXPECT_NE(Text.find(Line), std::string::npos) << Line << "\nin\n" << Text;
}

// The group's counts are read at each scrape; without a group the series are absent.
TEST(TMetrics, ShowTheDirectorySyncsAndSavesOfTheSharedGroup) {
  rtl::TDirectorySyncGroup Group([](const std::string&) { return 0; });
  TMetrics Metrics(&Group);
  // The calls follow one another, so neither shares the other's sync: two syncs, 2 + 2 = 4 saves.
  Group.Sync("/store", 2);
  Group.Sync("/store", 2);
  const std::string Text = Metrics.Text();
  for (const char* Line : {"# TYPE quarnel_directory_syncs_total counter\n",
                           "quarnel_directory_syncs_total 2\n", "quarnel_durable_saves_total 4\n"})
    EXPECT_NE(Text.find(Line), std::string::npos) << Line << "\nin\n" << Text;
  EXPECT_EQ(TMetrics().Text().find("quarnel_directory_syncs_total"), std::string::npos);
}

}  // namespace
}  // namespace QuarnelHost
