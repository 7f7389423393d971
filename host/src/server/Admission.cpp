// Connection admission.
#include "server/Admission.h"

#include <algorithm>

namespace QuarnelHost {

namespace asio = boost::asio;

// Sets 64 descriptors aside and counts two for each connection: a limit of 1024 gives (1024 - 64)
// / 2 = 480.
std::size_t ConnectionCapForDescriptors(std::uint64_t ALimit) {
  constexpr std::uint64_t RESERVE = 64;
  // Keeps the result at 1 or more and the unsigned subtraction below from wrapping for limits
  // under 64.
  if (ALimit <= RESERVE + 2) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>((ALimit - RESERVE) / 2, SIZE_MAX));
}

TAdmission::TAdmission(std::size_t AMaxConnections, std::size_t AMaxPerAddress,
                       unsigned AIPv6Prefix, std::uint64_t ABodyBudget, unsigned ABodyShare)
    : FMaxConnections(AMaxConnections),
      FMaxPerAddress(AMaxPerAddress),
      FIPv6Prefix(AIPv6Prefix),
      FBodyBudget(ABodyBudget),
      // In two parts, so that no budget a stream can hold overflows.
      FMostPerClient(ABodyBudget / 100 * std::min(ABodyShare, 100u) +
                     ABodyBudget % 100 * std::min(ABodyShare, 100u) / 100) {}

// Gives the key under which an address is counted. `Admit`, `Release` and the budget calls all go
// through it, so they reach the same entry.
asio::ip::address TAdmission::ClientOf(const asio::ip::address& AAddress) const {
  if (AAddress.is_v4()) return AAddress;
  const asio::ip::address_v6 V6 = AAddress.to_v6();
  // A dual-stack listener sees IPv4 clients as ::ffff:a.b.c.d.
  if (V6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, V6);
  asio::ip::address_v6::bytes_type Bytes = V6.to_bytes();
  for (int Byte = 0; Byte < 16; ++Byte) {
    // The number of leading bits kept in this byte. With a prefix of 60, byte 6 keeps 8, byte 7
    // keeps 4 (0xFF00 >> 4 ends in 0xF0) and byte 8 keeps none.
    const int Kept = std::clamp(static_cast<int>(FIPv6Prefix) - 8 * Byte, 0, 8);
    Bytes[static_cast<std::size_t>(Byte)] &= static_cast<unsigned char>(0xFF00 >> Kept);
  }
  return asio::ip::address_v6(Bytes);
}

// Returns the reason for turning a connection away, or nothing when it may come in. It only looks;
// `Admit` does the counting.
std::optional<std::string> TAdmission::Refusal(const asio::ip::address& AAddress) const {
  std::lock_guard Guard(FLock);
  if (FOpen >= FMaxConnections) return std::to_string(FMaxConnections) + " connections are open";
  // A limit of 0 switches the check per client off.
  if (FMaxPerAddress == 0) return std::nullopt;
  const asio::ip::address Client = ClientOf(AAddress);
  auto Found = FPerAddress.find(Client);
  if (Found == FPerAddress.end() || Found->second.Connections < FMaxPerAddress) return std::nullopt;
  std::string Name = Client.to_string();
  if (Client.is_v6() && FIPv6Prefix < 128) Name += "/" + std::to_string(FIPv6Prefix);
  return std::to_string(Found->second.Connections) + " connections from " + Name + " are open";
}

void TAdmission::Admit(const asio::ip::address& AAddress) {
  std::lock_guard Guard(FLock);
  ++FOpen;
  ++FPerAddress[ClientOf(AAddress)].Connections;
}

// Must be given an address that was admitted, once per `Admit`, since the counters are unsigned.
void TAdmission::Release(const asio::ip::address& AAddress) {
  std::lock_guard Guard(FLock);
  --FOpen;
  auto Found = FPerAddress.find(ClientOf(AAddress));
  if (Found == FPerAddress.end()) return;
  --Found->second.Connections;
  // The entry stays while body bytes are still held, so whichever of `Release` and `ReturnBudget`
  // comes last removes it.
  if (Found->second.Connections == 0 && Found->second.BodyBytes == 0) FPerAddress.erase(Found);
}

// Takes all of `ABytes` or nothing; a refusal changes no counter.
bool TAdmission::TakeBudget(const asio::ip::address& AAddress, std::uint64_t ABytes) {
  const asio::ip::address Client = ClientOf(AAddress);
  std::lock_guard Guard(FLock);
  // Comparing with what is left avoids the overflow that adding `ABytes` to the total could cause.
  // The held total never exceeds the budget, so the subtraction can't wrap.
  if (ABytes > FBodyBudget - FBodiesHeld) return false;
  auto Found = FPerAddress.find(Client);
  const std::uint64_t Held = Found == FPerAddress.end() ? 0 : Found->second.BodyBytes;
  if (ABytes > FMostPerClient - Held) return false;
  // Returns before an entry is made, as `ReturnBudget` ignores zero bytes and would not remove it.
  if (ABytes == 0) return true;
  if (Found == FPerAddress.end()) Found = FPerAddress.emplace(Client, THeld{}).first;
  Found->second.BodyBytes += ABytes;
  FBodiesHeld += ABytes;
  return true;
}

// The caller must return no more than it took for this client, or the unsigned counters would
// wrap.
void TAdmission::ReturnBudget(const asio::ip::address& AAddress, std::uint64_t ABytes) {
  if (ABytes == 0) return;
  const asio::ip::address Client = ClientOf(AAddress);
  std::lock_guard Guard(FLock);
  FBodiesHeld -= ABytes;
  auto Found = FPerAddress.find(Client);
  if (Found == FPerAddress.end()) return;
  Found->second.BodyBytes -= ABytes;
  if (Found->second.Connections == 0 && Found->second.BodyBytes == 0) FPerAddress.erase(Found);
}

}  // namespace QuarnelHost
