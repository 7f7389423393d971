// The access lines of one event loop's finished requests, gathered and handed to the log at
// once: one hand-over (a lock and a copy) for many requests rather than one each; the log's own
// thread writes them. A posted turn looks at the batch after the handlers that were ready on the
// loop; while lines keep coming it looks again a turn later, and it hands the batch over once a
// turn passes without a new line (the loop is about to wait) or the batch is full. Only the
// loop's thread touches a batch; the log it hands to must outlive it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <string>

#include "telemetry/AccessLog.h"

namespace QuarnelHost {

class TLogBatch {
 public:
  using TLoop = boost::asio::io_context::executor_type;

  explicit TLogBatch(TAccessLog& ALog) : FLog(ALog) {}
  TLogBatch(const TLogBatch&) = delete;
  TLogBatch& operator=(const TLogBatch&) = delete;

  // Adds the line of `ARecord`; the batch is handed over on a later turn of `ALoop`, or now
  // when it is full.
  void Add(const TLoop& ALoop, const TAccessRecord& ARecord) {
    FLog.AppendLine(FLines, ARecord);
    if (FLines.size() >= FULL) return Flush();
    if (!FWatching) Watch(ALoop);
  }

  // Hands what the batch holds to the log.
  void Flush() {
    if (FLines.empty()) return;
    FLog.HandOver(FLines);
    FLines.clear();
  }

 private:
  static constexpr std::size_t FULL = 32 * 1024;

  void Watch(const TLoop& ALoop) {
    FWatching = true;
    FWatched = FLines.size();
    boost::asio::post(ALoop, [this, ALoop] {
      FWatching = false;
      if (!FLines.empty() && FLines.size() != FWatched) return Watch(ALoop);
      Flush();
    });
  }

  TAccessLog& FLog;
  std::string FLines;
  bool FWatching = false;    // a turn is posted on the loop
  std::size_t FWatched = 0;  // the batch's size when it was posted
};

}  // namespace QuarnelHost
