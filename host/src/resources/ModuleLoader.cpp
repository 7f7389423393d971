// Module loading with dlopen.
#include "resources/ModuleLoader.h"

#include <dlfcn.h>
#include <spdlog/spdlog.h>

#include <filesystem>

#include "rtl/SysUtils.h"
#include "telemetry/LogText.h"

namespace QuarnelHost {

namespace {

// Restores the registrar that was installed before, whatever way the scope is left.
class TRegistrarScope {
 public:
  explicit TRegistrarScope(Host::TResourceRegistrar ARegistrar)
      : FPrevious(Host::SetResourceRegistrar(std::move(ARegistrar))) {}
  ~TRegistrarScope() { Host::SetResourceRegistrar(std::move(FPrevious)); }
  TRegistrarScope(const TRegistrarScope&) = delete;
  TRegistrarScope& operator=(const TRegistrarScope&) = delete;

 private:
  Host::TResourceRegistrar FPrevious;
};

// `dlerror` clears the error it returns, so it is called once and its result kept; a second call
// would give null.
std::string LastDlError() {
  const char* Text = dlerror();
  return Text ? Text : "unknown error";
}

}  // namespace

// Also runs when the constructor of `TModule` throws after `dlopen`, because the handle is a
// finished member by then.
void TModule::THandleClose::operator()(void* AHandle) const { dlclose(AHandle); }

TModule::TModule(std::string APath) : FPath(std::move(APath)) {
  // A bare file name means the file in the current directory, not a search of the library path.
  std::error_code Ignored;
  const std::string File = std::filesystem::absolute(FPath, Ignored).string();
  // Drops an error left by an earlier call, so that `LastDlError` reports this `dlopen`.
  dlerror();
  // `RTLD_NOW` makes an unresolved symbol fail here and not at its first use. `RTLD_LOCAL` keeps
  // the module's exports out of the lookup for libraries loaded later; modules all export the same
  // names.
  FHandle.reset(dlopen(File.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!FHandle) Refuse("it is not a loadable shared library (" + LastDlError() + ")");

  auto Resolve = [&]<class TProc>(TProc& AProc, const char* AName) {
    void* Symbol = dlsym(FHandle.get(), AName);
    if (!Symbol) Refuse(std::string("it does not export ") + AName + " (not a module?)");
    AProc = reinterpret_cast<TProc>(Symbol);
  };
  Resolve(FInitialize, rtl::INITIALIZE_EXPORT);
  Resolve(FFinalize, rtl::FINALIZE_EXPORT);
  Resolve(FGetPackageInfoTable, rtl::GET_PACKAGE_INFO_TABLE_EXPORT);

  // The list is searched by load address, so `dladdr` first finds the base of the file that holds
  // the function.
  Dl_info Info{};
  if (dladdr(reinterpret_cast<const void*>(FGetPackageInfoTable), &Info) == 0)
    Refuse("the address of its GetPackageInfoTable lies in no loaded file");
  FLibModule = rtl::FindModule(Info.dli_fbase);
  if (!FLibModule)
    Refuse(
        "it has not recorded itself in the runtime's module list (not a module built "
        "against this runtime?)");
  // The record's layout must be confirmed before `CheckPackageInfo` follows a pointer out of it.
  CheckRecord();
  CheckPackageInfo();
  if (!FGetPackageInfoTable()) Refuse("its GetPackageInfoTable returns no unit table");
}

// A module whose `Initialize` did not finish is not finalized. Exceptions stop here because one
// leaving a destructor ends the process. The library is still mapped, since members are destroyed
// after this body.
TModule::~TModule() {
  if (!FInitialized) return;
  try {
    FFinalize();
  } catch (const std::exception& E) {
    spdlog::error("module {}: Finalize failed: {}", FPath, EscapeForLog(E.what()));
  } catch (...) {
    spdlog::error("module {}: Finalize failed with an unknown exception", FPath);
  }
}

// Always throws; callers rely on that and use the pointers they checked right afterwards.
void TModule::Refuse(const std::string& AReason) const {
  throw EModuleRefused("cannot load module " + FPath + ": " + AReason);
}

void TModule::CheckRecord() const {
  // The head is read before anything else: past it, a record of another layout is misread.
  if (FLibModule->AbiVersion != rtl::MODULE_ABI_VERSION)
    Refuse("it was built for module ABI " + std::to_string(FLibModule->AbiVersion) +
           ", this host reads " + std::to_string(rtl::MODULE_ABI_VERSION));
  // Catches a record whose size changed while the ABI number stayed the same.
  if (FLibModule->RecordSize != sizeof(rtl::TLibModule))
    Refuse("its module record has " + std::to_string(FLibModule->RecordSize) +
           " bytes where this host reads " + std::to_string(sizeof(rtl::TLibModule)) +
           " (built against another runtime header of module ABI " +
           std::to_string(rtl::MODULE_ABI_VERSION) + "?)");
}

void TModule::CheckPackageInfo() const {
  const rtl::TPackageInfo* Info = FLibModule->PackageInfo;
  if (!Info) Refuse("it carries no package information");
  if (Info->Flags & rtl::pfDesignOnly) Refuse("it is a design-time package");
  // A package with neither flag is refused too.
  if (!(Info->Flags & rtl::pfRunOnly)) Refuse("it is not marked as a run-time package");
  for (int I = 0; I < Info->RequiresCount; ++I) {
    const std::string Library = std::string("lib") + Info->Requires[I] + ".so";
    // `RTLD_NOLOAD` only looks: for a required `abc` it finds `libabc.so` if it is already in the
    // process and loads nothing.
    void* Loaded = dlopen(Library.c_str(), RTLD_NOLOAD | RTLD_NOW);
    if (!Loaded)
      Refuse("it requires the package '" + std::string(Info->Requires[I]) + "' (" + Library +
             "), which is not loaded");
    // A successful look adds a reference to the library, which is given back here.
    dlclose(Loaded);
  }
}

// Types are collected only while the module's own `Initialize` runs; the scope then puts the
// earlier registrar back, also on failure. A failed run leaves no registrations.
void TModule::Initialize() {
  TRegistrarScope Scope(
      [this](const Host::TResourceTypeInfo& AType) { FRegistrations.push_back(&AType); });
  try {
    FInitialize();
  } catch (const std::exception& E) {
    FRegistrations.clear();
    Refuse(std::string("its Initialize failed: ") + E.what());
  } catch (...) {
    FRegistrations.clear();
    Refuse("its Initialize failed with an unknown exception");
  }
  // Set last, so the destructor calls `Finalize` only after a complete `Initialize`.
  FInitialized = true;
}

// Unloads the last module first, an order the container's own destructor does not promise.
TModuleList::~TModuleList() {
  while (!FModules.empty()) FModules.pop_back();
}

TModule& TModuleList::Load(const std::string& APath) {
  auto Module = std::make_unique<TModule>(APath);
  // `dlopen` on a library already loaded gives the same one again, so two paths to one file share
  // a record and its address shows it.
  for (const auto& Earlier : FModules)
    if (&Earlier->LibModule() == &Module->LibModule())
      Module->Refuse("it is loaded already, as " + Earlier->Path());
  // Listed before it is initialized: when `Initialize` throws, the module stays in the list,
  // loaded, until the list is destroyed.
  FModules.push_back(std::move(Module));
  FModules.back()->Initialize();
  return *FModules.back();
}

}  // namespace QuarnelHost
