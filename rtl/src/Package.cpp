// The process-wide list of loaded modules and the unit initialization of a package.
#include "rtl/Package.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "ModuleList.h"
#include "rtl/SysUtils.h"

namespace rtl {

namespace {

struct TModuleEntry {
  TLibModule* Module;
  const void* Instance;
};

struct TModuleList {
  std::mutex Lock;
  std::vector<TModuleEntry> Entries;  // in the order recorded
  // Counts the changes of `Entries`; changed under `Lock`, read without it.
  std::atomic<std::uint64_t> Generation{0};
};

// The one list of the process, made on first use, so it exists before any module registers,
// and never destroyed, so a module unmapped at exit still finds it.
TModuleList& Modules() {
  static TModuleList& List = *new TModuleList;
  return List;
}

// Whether the runtime may read `AModule` beyond its head.
bool OfThisLayout(const TLibModule& AModule) {
  return AModule.AbiVersion == MODULE_ABI_VERSION && AModule.RecordSize == sizeof(TLibModule);
}

void FinalizeUnits(const TPackageInfoTable* ATable, TLibModule* AModule) {
  while (AModule->InitializedUnits > 0) {
    const TPackageUnitEntry& Unit = ATable->UnitInfo[--AModule->InitializedUnits];
    if (Unit.FInit != nullptr) Unit.FInit();
  }
}

}  // namespace

void AttachModule(TLibModule* AModule) {
  // The record is a static of the module, so the file holding it is the module's.
  Dl_info Info{};
  if (dladdr(AModule, &Info) != 0) RegisterModule(AModule, Info.dli_fbase);
}

void DetachModule(TLibModule* AModule) { UnregisterModule(AModule); }

void RegisterModule(TLibModule* AModule, const void* AInstance) {
  TModuleList& List = Modules();
  std::lock_guard Guard(List.Lock);
  List.Entries.push_back({AModule, AInstance});
  List.Generation.fetch_add(1, std::memory_order_release);
}

void UnregisterModule(TLibModule* AModule) {
  TModuleList& List = Modules();
  std::lock_guard Guard(List.Lock);
  std::erase_if(List.Entries, [&](const TModuleEntry& AEntry) { return AEntry.Module == AModule; });
  List.Generation.fetch_add(1, std::memory_order_release);
}

std::uint64_t ModuleListGeneration() noexcept {
  return Modules().Generation.load(std::memory_order_acquire);
}

const TLibModule* FindModule(const void* AInstance) {
  TModuleList& List = Modules();
  std::lock_guard Guard(List.Lock);
  for (auto Entry = List.Entries.rbegin(); Entry != List.Entries.rend(); ++Entry)
    if (Entry->Instance == AInstance) return Entry->Module;
  return nullptr;
}

const TResource* FindResource(std::string_view AName, std::string_view AType) {
  TModuleList& List = Modules();
  std::lock_guard Guard(List.Lock);
  for (auto Entry = List.Entries.rbegin(); Entry != List.Entries.rend(); ++Entry) {
    const TLibModule& Module = *Entry->Module;
    if (!OfThisLayout(Module)) continue;
    for (int I = 0; I < Module.ResourceCount; ++I) {
      const TResource& Resource = Module.Resources[I];
      if (AType == Resource.Type && SameText(AName, Resource.Name)) return &Resource;
    }
  }
  return nullptr;
}

void PackageLoad(const TPackageInfoTable* ATable, TLibModule* AModule) {
  AModule->InitializedUnits = 0;
  try {
    for (int I = 0; I < ATable->UnitCount; ++I) {
      if (ATable->UnitInfo[I].Init != nullptr) ATable->UnitInfo[I].Init();
      AModule->InitializedUnits = I + 1;
    }
  } catch (...) {
    // The failure of the unit's initialization is what the loader must see; an error in
    // undoing the units before it would only hide it, so rollback errors are dropped.
    while (AModule->InitializedUnits > 0) {
      try {
        FinalizeUnits(ATable, AModule);
      } catch (...) {
      }
    }
    throw;
  }
}

void PackageUnload(const TPackageInfoTable* ATable, TLibModule* AModule) {
  FinalizeUnits(ATable, AModule);
}

}  // namespace rtl
