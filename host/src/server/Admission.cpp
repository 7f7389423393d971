// Connection admission.
#include "server/Admission.h"

namespace QuarnelHost {

std::optional<std::string> TAdmission::Refusal(const boost::asio::ip::address& AAddress) const {
  std::lock_guard Guard(FLock);
  if (FOpen >= FMaxConnections) return std::to_string(FMaxConnections) + " connections are open";
  if (FMaxPerAddress == 0) return std::nullopt;
  auto Found = FPerAddress.find(AAddress);
  if (Found != FPerAddress.end() && Found->second >= FMaxPerAddress)
    return std::to_string(Found->second) + " connections from " + AAddress.to_string() +
           " are open";
  return std::nullopt;
}

void TAdmission::Admit(const boost::asio::ip::address& AAddress) {
  std::lock_guard Guard(FLock);
  ++FOpen;
  ++FPerAddress[AAddress];
}

void TAdmission::Release(const boost::asio::ip::address& AAddress) {
  std::lock_guard Guard(FLock);
  --FOpen;
  auto Found = FPerAddress.find(AAddress);
  if (Found != FPerAddress.end() && --Found->second == 0) FPerAddress.erase(Found);
}

}  // namespace QuarnelHost
