// The free space kept on the file systems the modules store to: an upload whose announced length
// would leave less than the floor is refused from its head (507). A file system is read
// (statvfs) once at start and then on the save pool, at most once a second, never on an event
// loop, where a stalled mount would stall every connection; between two readings the uploads let
// through are counted off. `TFreeSpaces` holds one `TFreeSpace` per store directory of a router;
// any thread may call either.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "resources/Router.h"

namespace QuarnelHost {

// The floor when none is set: 1% of the file system, or 1 GiB, whichever is smaller.
std::uint64_t DefaultMinFreeSpace(std::uint64_t AFileSystemSize);

class TFreeSpace {
 public:
  using TClock = std::chrono::steady_clock;
  // Keeps `AMinFree` bytes free on the file system of `ADirectory` (none: the default of its
  // size), and reads it now. A directory that cannot be read (not there yet) leaves uploads
  // unchecked until a reading succeeds, with a warning.
  TFreeSpace(std::string ADirectory, std::optional<std::uint64_t> AMinFree);
  TFreeSpace(const TFreeSpace&) = delete;
  TFreeSpace& operator=(const TFreeSpace&) = delete;

  // Whether an upload of `ALength` bytes would leave less than the floor, by the last reading
  // less the uploads let through since; one let through is counted.
  bool Refuses(std::uint64_t ALength);
  // Whether the last reading is older than a second: true for one caller only, who must then
  // call `Read` on a thread that may wait.
  bool ClaimReading(TClock::time_point ANow);
  // Reads the file system; a failure keeps the reading before and is logged.
  void Read();

  const std::string& Directory() const { return FDirectory; }
  // The floor in bytes; 0 until a reading has told the default.
  std::uint64_t MinFree() const { return FMinFree; }

 private:
  static constexpr std::uint64_t UNKNOWN = UINT64_MAX;
  const std::string FDirectory;
  const std::optional<std::uint64_t> FMinFreeSet;
  std::atomic<std::uint64_t> FMinFree{0};
  std::atomic<std::uint64_t> FAvailable{UNKNOWN};  // to unprivileged writers, at the last reading
  std::atomic<std::uint64_t> FTaken{0};            // by uploads let through since
  std::atomic<TClock::rep> FReadAt{0};             // of the last reading (or its claim)
  std::atomic<bool> FReading{false};
  std::atomic<bool> FWarned{false};  // that the file system cannot be read
};

class TFreeSpaces {
 public:
  // One floor per store directory that the resource classes of `ARouter` declare, each of
  // `AMinFree` bytes (none: the default). The router must outlive this.
  TFreeSpaces(const TRouter& ARouter, std::optional<std::uint64_t> AMinFree);

  // The floor of the store `ARoute` writes to, or null when it declares none.
  TFreeSpace* Of(const TRoute& ARoute) const {
    return FOfRoute[static_cast<std::size_t>(&ARoute - FRouter.Routes().data())];
  }

 private:
  const TRouter& FRouter;
  std::vector<std::unique_ptr<TFreeSpace>> FStores;
  std::vector<TFreeSpace*> FOfRoute;  // by route, in the router's order
};

}  // namespace QuarnelHost
