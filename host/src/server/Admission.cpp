// Connection admission.
#include "server/Admission.h"

namespace QuarnelHost {

std::size_t ConnectionCapForDescriptors(std::uint64_t ALimit) {
  constexpr std::uint64_t RESERVE = 64;
  if (ALimit <= RESERVE + 2) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>((ALimit - RESERVE) / 2, SIZE_MAX));
}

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
