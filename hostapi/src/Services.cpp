// The host's error type.
#include "hostapi/Services.h"

#include <utility>

namespace Host {

EHostError::EHostError(int AStatus, std::string AError, std::string ADescription)
    : rtl::Exception(AError + ": " + ADescription),
      FStatus(AStatus),
      FError(std::move(AError)),
      FDescription(std::move(ADescription)) {}

EHostError::~EHostError() = default;

}  // namespace Host
