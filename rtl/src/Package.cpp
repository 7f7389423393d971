// The process-wide list of loaded modules and the unit initialization of a package.
#include "rtl/Package.h"

#include "rtl/SysUtils.h"

#include <mutex>

namespace rtl {

namespace {

struct TModuleList {
  std::mutex Lock;
  TLibModule* Head = nullptr;
};

// The one list of the process, made on first use, so it exists before any module registers.
TModuleList& Modules() {
  static TModuleList List;
  return List;
}

void FinalizeUnits(const TPackageInfoTable* ATable, TLibModule* AModule) {
  while (AModule->InitializedUnits > 0) {
    const TPackageUnitEntry& Unit = ATable->UnitInfo[--AModule->InitializedUnits];
    if (Unit.FInit != nullptr) Unit.FInit();
  }
}

}  // namespace

void RegisterModule(TLibModule* AModule) {
  TModuleList& List = Modules();
  std::lock_guard Guard(List.Lock);
  AModule->Next = List.Head;
  List.Head = AModule;
}

void UnregisterModule(TLibModule* AModule) {
  TModuleList& List = Modules();
  std::lock_guard Guard(List.Lock);
  for (TLibModule** Link = &List.Head; *Link != nullptr; Link = &(*Link)->Next) {
    if (*Link == AModule) {
      *Link = AModule->Next;
      AModule->Next = nullptr;
      return;
    }
  }
}

const TLibModule* FindModule(const void* AInstance) {
  TModuleList& List = Modules();
  std::lock_guard Guard(List.Lock);
  for (const TLibModule* Module = List.Head; Module != nullptr; Module = Module->Next)
    if (Module->Instance == AInstance) return Module;
  return nullptr;
}

const TResource* FindResource(std::string_view AName, std::string_view AType) {
  TModuleList& List = Modules();
  std::lock_guard Guard(List.Lock);
  for (const TLibModule* Module = List.Head; Module != nullptr; Module = Module->Next)
    for (int I = 0; I < Module->ResourceCount; ++I) {
      const TResource& Resource = Module->Resources[I];
      if (AType == Resource.Type && SameText(AName, Resource.Name)) return &Resource;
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
