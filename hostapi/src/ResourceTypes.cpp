// Resource registration: forwards each registration to the registrar the host installed.
#include "hostapi/ResourceTypes.h"

#include <mutex>
#include <utility>

namespace Host {

namespace {

// The one registrar of the process and the lock that guards it; registrations are rare and
// short, so one mutex held across the call keeps a registrar from being swapped mid-call.
struct TRegistrarSlot {
  std::mutex FLock;
  TResourceRegistrar FRegistrar;
};

TRegistrarSlot& Slot() {
  static TRegistrarSlot Instance;
  return Instance;
}

}  // namespace

void RegisterResource(const TResourceTypeInfo& ATypeInfo) {
  TRegistrarSlot& S = Slot();
  std::lock_guard Guard(S.FLock);
  if (!S.FRegistrar) throw rtl::Exception("no resource host accepts registrations");
  S.FRegistrar(ATypeInfo);
}

TResourceRegistrar SetResourceRegistrar(TResourceRegistrar ARegistrar) {
  TRegistrarSlot& S = Slot();
  std::lock_guard Guard(S.FLock);
  return std::exchange(S.FRegistrar, std::move(ARegistrar));
}

}  // namespace Host
