// The host's error type. An endpoint ends a request with an HTTP error by raising `EHostError`;
// the host answers it with the error's status and a JSON body of its error text and description.
#pragma once

#include <string>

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

}  // namespace Host
