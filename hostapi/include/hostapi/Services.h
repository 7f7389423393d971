// The host's services to a module: its error type and its log. An endpoint ends a request with
// an HTTP error by raising `EHostError`; the host answers it with the error's status and a JSON
// body of its error text and description. What a module logs goes to the host's log.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "hostapi/Export.h"
#include "rtl/SysUtils.h"

namespace Host {

class HOSTAPI_API EHostError : public rtl::Exception {
 public:
  EHostError(int AStatus, std::string AError, std::string ADescription);
  ~EHostError() override;

  int GetStatus() const noexcept { return FStatus; }
  const std::string& GetError() const noexcept { return FError; }
  const std::string& GetDescription() const noexcept { return FDescription; }

 private:
  int FStatus;
  std::string FError;
  std::string FDescription;
};

// Where `LogWarning` writes: the host installs its log before it loads a module and keeps it
// until it has unloaded every module; without one, warnings go to stderr.
using TLogSink = std::function<void(std::string_view)>;

// Writes `AText` (text meant for a person, with no secret in it) to the host's log as a
// warning. Any thread may call it.
HOSTAPI_API void LogWarning(std::string_view AText);

// Installs the host's log (an empty function removes it); returns the one it replaces. Call it
// only while no module code runs.
HOSTAPI_API TLogSink SetLogSink(TLogSink ASink);

}  // namespace Host
