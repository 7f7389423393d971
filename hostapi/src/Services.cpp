// The host's error type and its log.
#include "hostapi/Services.h"

#include <cstdio>
#include <utility>

namespace Host {

EHostError::EHostError(int AStatus, std::string AError, std::string ADescription)
    : rtl::Exception(AError + ": " + ADescription),
      FStatus(AStatus),
      FError(std::move(AError)),
      FDescription(std::move(ADescription)) {}

EHostError::~EHostError() = default;

namespace {

// Set only while no module code runs, so that the threads that log only read it.
TLogSink LogSink;

}  // namespace

void LogWarning(std::string_view AText) {
  if (LogSink) return LogSink(AText);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(AText.size()), AText.data());
}

TLogSink SetLogSink(TLogSink ASink) { return std::exchange(LogSink, std::move(ASink)); }

}  // namespace Host
