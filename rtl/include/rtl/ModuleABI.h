// The module contract: the three entry points a module exports, the marker that exports them,
// and the records a module carries, headed by the ABI version and the size of `TLibModule`,
// the first fields the host's loader reads. A module owns its records (statics of its own);
// the runtime and the loader only read them, on the loader's thread.
//
// A module is one source file's worth of declarations:
//
//   rtl::TLibModule LibModule = {.PackageInfo = &PACKAGE_INFO};
//   __attribute__((constructor)) void Attach() { rtl::AttachModule(&LibModule); }
//   __attribute__((destructor)) void Detach() { rtl::DetachModule(&LibModule); }
//   void Initialize() { rtl::PackageLoad(&TABLE, &LibModule); }
//   void Finalize() { rtl::PackageUnload(&TABLE, &LibModule); }
//   const rtl::TPackageInfoTable* GetPackageInfoTable() { return &TABLE; }
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtl/Export.h"

// Marks one of a module's entry points for export; a module exports nothing else.
#define QUARNEL_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

namespace rtl {

// The layout of what the host and a module share: the records below and the classes of the
// host contract that cross between them (the request and response objects of hostapi, such as
// the request body with its form limits). Raised whenever one of the records or the layout of
// one of those classes changes; the loader refuses a module whose record says another number.
inline constexpr std::uint32_t MODULE_ABI_VERSION = 5;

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

// A module's record. The first two fields keep their place in every version, so the loader
// can read them from a module built against any layout and refuse one it would misread; a
// module leaves them at their defaults. The runtime keeps in `InitializedUnits` how many
// units `PackageLoad` initialized.
struct TLibModule {
  std::uint32_t AbiVersion = MODULE_ABI_VERSION;
  std::uint32_t RecordSize = sizeof(TLibModule);
  const TPackageInfo* PackageInfo = nullptr;
  const TVersionInfo* VersionInfo = nullptr;
  const TResource* Resources = nullptr;
  int ResourceCount = 0;
  int InitializedUnits = 0;
};

// Records `AModule` in the runtime's module list as the module of the loaded file that holds
// the record. A module's library constructor calls this and nothing else; it runs no unit code.
RTL_API void AttachModule(TLibModule* AModule);
// Removes `AModule` from the module list; the module's library destructor calls this.
RTL_API void DetachModule(TLibModule* AModule);

}  // namespace rtl

// The entry points, defined by each module. Run on the loader's thread, never two at once.
//
// Runs the units' initializations in table order. Throws what an initialization throws, after
// the units already initialized have been finalized again.
QUARNEL_MODULE_EXPORT void Initialize();
// Runs the finalizations of the initialized units in reverse order.
QUARNEL_MODULE_EXPORT void Finalize();
// The unit table, in initialization order.
QUARNEL_MODULE_EXPORT const rtl::TPackageInfoTable* GetPackageInfoTable();

namespace rtl {

// The types the loader casts the resolved entry points to, and the names it resolves.
using TInitializeProc = decltype(&::Initialize);
using TFinalizeProc = decltype(&::Finalize);
using TGetPackageInfoTableProc = decltype(&::GetPackageInfoTable);
inline constexpr const char* INITIALIZE_EXPORT = "Initialize";
inline constexpr const char* FINALIZE_EXPORT = "Finalize";
inline constexpr const char* GET_PACKAGE_INFO_TABLE_EXPORT = "GetPackageInfoTable";

}  // namespace rtl
