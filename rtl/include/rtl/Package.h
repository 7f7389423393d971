// Package machinery: the records a module carries (package information, unit table, version
// and resources), the process-wide list of loaded modules, and the unit initialization that a
// module's `Initialize` and `Finalize` exports run. The module list may be used from any
// thread; `PackageLoad` and `PackageUnload` of one module must not run on two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtl/Export.h"

namespace rtl {

// One entry of a unit table: the unit's initialization and finalization, either may be null.
struct TPackageUnitEntry {
  const char* Name;
  void (*Init)();
  void (*FInit)();
};

// The unit table of a package, in initialization order.
struct TPackageInfoTable {
  int UnitCount;
  const TPackageUnitEntry* UnitInfo;
};

// Package kind flags.
inline constexpr std::uint32_t pfDesignOnly = 0x0001;
inline constexpr std::uint32_t pfRunOnly = 0x0002;
inline constexpr std::uint32_t pfPackageModule = 0x0004;

// Flags of a contained unit.
inline constexpr std::uint8_t ufMainUnit = 0x01;
inline constexpr std::uint8_t ufPackageUnit = 0x02;
inline constexpr std::uint8_t ufWeakUnit = 0x04;
inline constexpr std::uint8_t ufImplicitUnit = 0x10;

struct TContainedUnit {
  const char* Name;
  std::uint8_t Flags;
};

// The package information record ("PACKAGEINFO"): kind, required packages in stored order
// (library names without "lib" and ".so"), contained units in stored order.
struct TPackageInfo {
  std::uint32_t Flags;
  const char* const* Requires;
  int RequiresCount;
  const TContainedUnit* Contains;
  int ContainsCount;
};

// The version record.
struct TVersionInfo {
  std::uint16_t FileVersion[4];
  std::uint16_t ProductVersion[4];
  const char* FileDescription;
  const char* ProductName;
  const char* ProgramID;
  std::uint16_t Language;  // 0x0409: US English
  std::uint16_t CodePage;  // 1252
};

// A named resource carried by a module: a form ("RCDATA"), an icon group ("GROUP_ICON").
struct TResource {
  const char* Type;
  const char* Name;
  const void* Data;
  std::size_t Size;
};

// A module's record in the runtime's module list. The module owns the record (a static of its
// own); the runtime links it into the list and keeps how many units `PackageLoad` initialized.
struct TLibModule {
  TLibModule* Next;
  void* Instance;  // base address of the loaded file, as `dladdr` reports it
  const TPackageInfo* PackageInfo;
  const TVersionInfo* VersionInfo;
  const TResource* Resources;
  int ResourceCount;
  int InitializedUnits;
};

// Records `AModule` in the module list (an operating-system entry point calls this on load).
RTL_API void RegisterModule(TLibModule* AModule);
// Removes `AModule` from the module list; a module not in the list is ignored.
RTL_API void UnregisterModule(TLibModule* AModule);
// The recorded module whose `Instance` is `AInstance`, or null.
RTL_API const TLibModule* FindModule(const void* AInstance);
// The first resource of type `AType` named `AName` (names compared without regard to ASCII
// case) among the recorded modules, or null.
RTL_API const TResource* FindResource(std::string_view AName, std::string_view AType);

// Runs the `Init` procedures of `ATable` in order. When one throws, the units initialized so
// far are finalized in reverse order and the exception leaves unchanged.
RTL_API void PackageLoad(const TPackageInfoTable* ATable, TLibModule* AModule);
// Runs the `FInit` procedures of the units `PackageLoad` initialized, in reverse order.
RTL_API void PackageUnload(const TPackageInfoTable* ATable, TLibModule* AModule);

}  // namespace rtl
