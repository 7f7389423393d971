// The free space kept on the stores' file systems.
#include "server/FreeSpace.h"

#include <spdlog/spdlog.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "rtl/SysUtils.h"
#include "telemetry/LogText.h"

namespace QuarnelHost {

namespace {

constexpr auto READING_INTERVAL = std::chrono::seconds(1);

}  // namespace

std::uint64_t DefaultMinFreeSpace(std::uint64_t AFileSystemSize) {
  // The two meet at 100 GiB: a smaller file system keeps 1%, a larger one 1 GiB. Below 100 bytes
  // the division gives 0.
  return std::min<std::uint64_t>(AFileSystemSize / 100, 1ull << 30);
}

TFreeSpace::TFreeSpace(std::string ADirectory, std::optional<std::uint64_t> AMinFree)
    : FDirectory(std::move(ADirectory)), FMinFreeSet(AMinFree) {
  FMinFree = AMinFree.value_or(0);
  FReadAt = TClock::now().time_since_epoch().count();
  Read();
}

// With 100 available, 30 taken and a floor of 50, an upload of 20 leaves exactly 50 and passes;
// the next one of 1 byte is refused.
bool TFreeSpace::Refuses(std::uint64_t ALength) {
  const std::uint64_t Available = FAvailable.load(std::memory_order_relaxed);
  if (Available == UNKNOWN) return false;
  const std::uint64_t Taken = FTaken.load(std::memory_order_relaxed);
  // Capped so that the subtraction cannot wrap below zero when more was let through than the
  // reading found.
  const std::uint64_t Free = Available - std::min(Taken, Available);
  if (ALength > Free || Free - ALength < FMinFree.load(std::memory_order_relaxed)) return true;
  FTaken.fetch_add(ALength, std::memory_order_relaxed);
  return false;
}

bool TFreeSpace::ClaimReading(TClock::time_point ANow) {
  const TClock::rep Now = ANow.time_since_epoch().count();
  const TClock::rep Due = FReadAt.load(std::memory_order_relaxed) +
                          std::chrono::duration_cast<TClock::duration>(READING_INTERVAL).count();
  // The time is tested first, so the flag is raised only when a reading is due. It stays up until
  // `Read` lowers it: a caller told true who never calls `Read` would block all later claims.
  if (Now < Due || FReading.exchange(true)) return false;
  FReadAt = Now;
  return true;
}

void TFreeSpace::Read() {
  struct statvfs Info {};
  if (::statvfs(FDirectory.c_str(), &Info) != 0) {
    // Saved at once, as later calls may change `errno`.
    const int Error = errno;
    // From here `Refuses` lets uploads through unchecked, until a reading succeeds.
    FAvailable = UNKNOWN;
    // Said once until a reading succeeds again.
    if (!FWarned.exchange(true))
      spdlog::warn("cannot read the free space of {}: {}; its uploads are not checked against it",
                   EscapeForLog(FDirectory), rtl::SysErrorMessage(Error));
    FReading = false;
    return;
  }
  const std::uint64_t Block = Info.f_frsize ? Info.f_frsize : Info.f_bsize;
  if (!FMinFreeSet)
    FMinFree = DefaultMinFreeSpace(static_cast<std::uint64_t>(Info.f_blocks) * Block);
  FTaken = 0;
  FAvailable = static_cast<std::uint64_t>(Info.f_bavail) * Block;
  FWarned = false;
  FReading = false;
}

TFreeSpaces::TFreeSpaces(const TRouter& ARouter, std::optional<std::uint64_t> AMinFree)
    : FRouter(ARouter) {
  for (const TRoute& Route : ARouter.Routes()) {
    TFreeSpace* Store = nullptr;
    if (const char* Directory = Route.Type->StoreDirectory) {
      // Compares the text of the paths, so routes that declare the same directory share one store
      // and one count of uploads.
      auto Same = std::find_if(FStores.begin(), FStores.end(), [&](const auto& AStore) {
        return AStore->Directory() == Directory;
      });
      if (Same == FStores.end()) {
        FStores.push_back(std::make_unique<TFreeSpace>(Directory, AMinFree));
        Same = std::prev(FStores.end());
      }
      Store = Same->get();
    }
    // Pushed for routes without a store too, as null: `Of` finds the entry by the route's position
    // in the router.
    FOfRoute.push_back(Store);
  }
}

}  // namespace QuarnelHost
