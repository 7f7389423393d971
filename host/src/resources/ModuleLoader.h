// Loading a module: maps the shared library, resolves its package exports, checks its record
// (ABI version and size first, then the package information), and runs its initialization
// while recording every resource class it registers. A `TModule` owns the loaded library:
// destroying it finalizes the module (when it was initialized) and unloads it; a
// `TModuleList` owns the modules of a process. Loading and unloading run on the loader's
// thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hostapi/ResourceTypes.h"
#include "rtl/Package.h"
#include "rtl/SysUtils.h"

namespace QuarnelHost {

// A file could not be loaded as a module; the message names the file and the reason.
class EModuleRefused : public rtl::Exception {
 public:
  using rtl::Exception::Exception;
};

class TModule {
 public:
  // Maps `APath` and checks it; does not initialize it. Throws `EModuleRefused` when the file
  // cannot be mapped, lacks one of the exports `Initialize`, `Finalize`, `GetPackageInfoTable`,
  // has no record in the runtime's module list, was built for another module ABI or record
  // size, has no package information, is not a run-time package, or requires a library that
  // is not loaded.
  explicit TModule(std::string APath);
  // Finalizes the module when it was initialized (an error is logged), then unloads it.
  ~TModule();
  TModule(const TModule&) = delete;
  TModule& operator=(const TModule&) = delete;

  // Runs the module's `Initialize` with a registrar that records each resource class it
  // registers. Throws `EModuleRefused` with the initialization's own message when it throws.
  void Initialize();

  const std::string& Path() const { return FPath; }
  const rtl::TLibModule& LibModule() const { return *FLibModule; }
  const rtl::TPackageInfoTable* PackageInfoTable() const { return FGetPackageInfoTable(); }
  // The resource classes registered during `Initialize`, in order.
  const std::vector<const Host::TResourceTypeInfo*>& Registrations() const {
    return FRegistrations;
  }

  // Throws `EModuleRefused` naming the file and `AReason`: also for what is found wrong after
  // loading, such as a route the router will not take.
  [[noreturn]] void Refuse(const std::string& AReason) const;

 private:
  void CheckRecord() const;
  void CheckPackageInfo() const;

  struct THandleClose {
    void operator()(void* AHandle) const;
  };

  std::string FPath;
  std::unique_ptr<void, THandleClose> FHandle;
  rtl::TInitializeProc FInitialize = nullptr;
  rtl::TFinalizeProc FFinalize = nullptr;
  rtl::TGetPackageInfoTableProc FGetPackageInfoTable = nullptr;
  const rtl::TLibModule* FLibModule = nullptr;
  bool FInitialized = false;
  std::vector<const Host::TResourceTypeInfo*> FRegistrations;
};

// The loaded modules of a process, in load order; destroyed in reverse, each finalized and
// then unloaded.
class TModuleList {
 public:
  TModuleList() = default;
  ~TModuleList();
  TModuleList(const TModuleList&) = delete;
  TModuleList& operator=(const TModuleList&) = delete;

  // Loads and initializes `APath`. Throws `EModuleRefused` for the reasons `TModule` gives,
  // when the file is loaded already (under this or another name), and when its
  // initialization fails.
  TModule& Load(const std::string& APath);

 private:
  std::vector<std::unique_ptr<TModule>> FModules;
};

}  // namespace QuarnelHost
