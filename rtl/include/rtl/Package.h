// Package machinery: the process-wide list of loaded modules and the unit initialization that
// a module's `Initialize` and `Finalize` exports run; the records themselves are in
// rtl/ModuleABI.h. The module list may be used from any thread; `PackageLoad` and
// `PackageUnload` of one module must not run on two threads at once.
#pragma once

#include <string_view>

#include "rtl/Export.h"
#include "rtl/ModuleABI.h"

namespace rtl {

// Records `AModule` in the module list as the module of the file loaded at `AInstance` (its
// base address, as `dladdr` reports it). The record is only read, never written, so a record
// of another layout can be recorded and named by the loader. `AttachModule` calls this.
RTL_API void RegisterModule(TLibModule* AModule, const void* AInstance);
// Removes `AModule` from the module list; a module not in the list is ignored.
RTL_API void UnregisterModule(TLibModule* AModule);
// The recorded module of the file loaded at `AInstance`, or null.
RTL_API const TLibModule* FindModule(const void* AInstance);
// The first resource of type `AType` named `AName` (names compared without regard to ASCII
// case) among the recorded modules of this layout, the last recorded first, or null.
RTL_API const TResource* FindResource(std::string_view AName, std::string_view AType);

// Runs the `Init` procedures of `ATable` in order. When one throws, the units initialized so
// far are finalized in reverse order and the exception leaves unchanged.
RTL_API void PackageLoad(const TPackageInfoTable* ATable, TLibModule* AModule);
// Runs the `FInit` procedures of the units `PackageLoad` initialized, in reverse order.
RTL_API void PackageUnload(const TPackageInfoTable* ATable, TLibModule* AModule);

}  // namespace rtl
