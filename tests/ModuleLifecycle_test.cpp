// The built module loaded with dlopen the way the host loads it, against a host that records
// every registration: what loading, Initialize and Finalize do, and the records the module
// carries for the runtime. Each test maps the module afresh and unmaps it at its end.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hostapi/ResourceTypes.h"
#include "rtl/Forms.h"
#include "rtl/Package.h"

namespace {

// Loads the module into the test process and puts a recording registrar in the host's place, so
// that each registration becomes an entry in a vector the tests can inspect. The fixture installs
// the registrar, maps the module, looks up its exports and finds its record; the tests then call
// the exports or read the tables, and teardown undoes the steps. Names in an entry are copies, but
// Create points into the module and may be called only while it is mapped.
struct TRegistration {
  std::string ClassName;
  std::string Resource;
  std::vector<std::pair<std::string, std::string>> Endpoints;  // method name, suffix
  std::unique_ptr<rtl::TObject> (*Create)(rtl::TComponent*);
};

// Compared as an ordered list, so the sequence of registration counts as well; suffixes leave out
// the resource name.
const std::vector<std::pair<std::string, std::string>> IMAGES_ENDPOINTS = {
    {"GetItemPhoto", "{item}/photo"},
    {"PostItemPhoto", "{item}/photo"},
    {"DeleteItemPhoto", "{item}/photo"}};

// Holds the loaded module and what it registered for one test.
class ModuleLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before dlopen, so that a registration made by mere loading would be recorded. The
    // lambda captures this fixture, so TearDown has to put the previous registrar back.
    Previous = Host::SetResourceRegistrar([this](const Host::TResourceTypeInfo& AInfo) {
      if (FailNextRegistration) {
        // Cleared before the throw, so only one registration fails, and the throw comes before
        // anything is recorded.
        FailNextRegistration = false;
        throw rtl::Exception("registrar refused the class");
      }
      TRegistration Entry{AInfo.ClassName, AInfo.Name.Name, {}, AInfo.Create};
      for (std::size_t I = 0; I < AInfo.EndpointCount; ++I)
        Entry.Endpoints.emplace_back(AInfo.Endpoints[I].MethodName,
                                     AInfo.Endpoints[I].Suffix.Suffix);
      Registrations.push_back(std::move(Entry));
    });
    // RTLD_NOW resolves all functions here, so a missing symbol fails the load and not a later
    // call; RTLD_LOCAL keeps the module's symbols from serving other libraries.
    Handle = dlopen(QUARNEL_TEST_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(Handle, nullptr) << dlerror();
    Initialize = Export<rtl::TInitializeProc>(rtl::INITIALIZE_EXPORT);
    Finalize = Export<rtl::TFinalizeProc>(rtl::FINALIZE_EXPORT);
    GetPackageInfoTable = Export<rtl::TGetPackageInfoTableProc>(rtl::GET_PACKAGE_INFO_TABLE_EXPORT);
    Dl_info Info{};
    // Turns the address of an exported function into the base address of its library, which is the
    // key FindModule expects. Unlike dlopen's companions that return 0 for success, dladdr returns
    // 0 on failure.
    ASSERT_NE(dladdr(reinterpret_cast<const void*>(GetPackageInfoTable), &Info), 0);
    Instance = Info.dli_fbase;
    Module = rtl::FindModule(Instance);
    ASSERT_NE(Module, nullptr) << "loading did not record the module with the runtime";
  }

  void TearDown() override {
    // TearDown runs even when SetUp stopped early, so the module may never have been mapped.
    if (Handle != nullptr) {
      ASSERT_EQ(dlclose(Handle), 0) << dlerror();
      // RTLD_NOLOAD gives a handle only if the library is still mapped. That handle counts as a
      // reference of its own and has to be closed again.
      void* Still = dlopen(QUARNEL_TEST_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
      if (Still != nullptr) {
        dlclose(Still);
        ADD_FAILURE() << "the module stayed mapped after dlclose, so tests would share its state";
      }
      // Instance serves only as a number here; the memory it pointed to is gone.
      EXPECT_EQ(rtl::FindModule(Instance), nullptr) << "unloading left the module recorded";
    }
    Host::SetResourceRegistrar(std::move(Previous));
  }

  // Reports a missing symbol without stopping, since a fatal assertion cannot be used in a
  // function that returns a value.
  template <class TFunction>
  TFunction Export(const char* AName) {
    void* Symbol = dlsym(Handle, AName);
    EXPECT_NE(Symbol, nullptr) << AName << " is not exported";
    return reinterpret_cast<TFunction>(Symbol);
  }

  // A fatal failure here leaves only this helper, and the calling test goes on.
  void ExpectImagesRegistrations(std::size_t ACount) {
    ASSERT_EQ(Registrations.size(), ACount);
    for (const TRegistration& Entry : Registrations) {
      EXPECT_EQ(Entry.ClassName, "TImagesResource1");
      EXPECT_EQ(Entry.Resource, "images");
      EXPECT_EQ(Entry.Endpoints, IMAGES_ENDPOINTS);
    }
  }

  Host::TResourceRegistrar Previous;
  std::vector<TRegistration> Registrations;
  bool FailNextRegistration = false;
  // Null until dlopen succeeds, which TearDown relies on.
  void* Handle = nullptr;
  // Base address of the mapped library.
  const void* Instance = nullptr;
  const rtl::TLibModule* Module = nullptr;
  // This and the next two point into the module and must not be called after dlclose.
  rtl::TInitializeProc Initialize = nullptr;
  rtl::TFinalizeProc Finalize = nullptr;
  rtl::TGetPackageInfoTableProc GetPackageInfoTable = nullptr;
};

TEST_F(ModuleLifecycle, LoadingRecordsTheModuleAndRunsNoUnit) {
  EXPECT_EQ(Module->AbiVersion, rtl::MODULE_ABI_VERSION);
  EXPECT_EQ(Module->RecordSize, sizeof(rtl::TLibModule));
  // The registrar was in place during dlopen, so an empty list shows that loading alone registers
  // nothing.
  EXPECT_TRUE(Registrations.empty());
  EXPECT_EQ(Module->InitializedUnits, 0);
}

TEST_F(ModuleLifecycle, UnitTableListsTheUnitsInInitializationOrder) {
  const rtl::TPackageInfoTable* Table = GetPackageInfoTable();
  ASSERT_NE(Table, nullptr);
  std::vector<std::string> Names;
  for (int I = 0; I < Table->UnitCount; ++I) {
    const rtl::TPackageUnitEntry& Unit = Table->UnitInfo[I];
    Names.emplace_back(Unit.Name);
    // Only this unit has work to do: it must have both procedures, and every other unit neither.
    const bool Works = Names.back() == "ImagesResource";
    EXPECT_EQ(Unit.Init != nullptr, Works) << Unit.Name;
    EXPECT_EQ(Unit.FInit != nullptr, Works) << Unit.Name;
  }
  // Guards the fixed positions read below.
  ASSERT_GE(Names.size(), 6u);
  EXPECT_EQ(Names.front(), "SysInit");
  EXPECT_EQ(Names[1], "System") << "the runtime's units come first";
  EXPECT_EQ(Names[Names.size() - 2], "ImagesResource");
  EXPECT_EQ(Names.back(), "Quarnel");
  // Yields the index of a unit, or the number of names if it is absent.
  const auto Position = [&Names](const std::string& AName) {
    return std::find(Names.begin(), Names.end(), AName) - Names.begin();
  };
  // The units of the packages built on the runtime follow its units and precede the module's.
  const auto Images = Position("ImagesResource");
  // An absent unit gets the position past the end, which fails the first comparison, so presence
  // is tested too.
  for (const char* Unit :
       {"MessageCoderMIME", "Host.ResourceAPI", "Host.ResourceTypes", "Host.Services"}) {
    EXPECT_LT(Position(Unit), Images) << Unit;
    EXPECT_GT(Position(Unit), Position("Classes")) << Unit;
  }
  // A position equal to the size means not found.
  EXPECT_EQ(Position("REST.Utils"), static_cast<long>(Names.size())) << "REST.Utils has no entry";
}

TEST_F(ModuleLifecycle, PackageInformationDescribesARunTimePackage) {
  const rtl::TPackageInfo* Info = Module->PackageInfo;
  ASSERT_NE(Info, nullptr);
  EXPECT_NE(Info->Flags & rtl::pfRunOnly, 0u);
  EXPECT_EQ(Info->Flags & rtl::pfDesignOnly, 0u);
  const std::vector<std::string> Requires(Info->Requires, Info->Requires + Info->RequiresCount);
  EXPECT_EQ(Requires, (std::vector<std::string>{"mime", "hostapi", "rtl"}));
  std::vector<std::pair<std::string, int>> Contains;
  for (int I = 0; I < Info->ContainsCount; ++I)
    Contains.emplace_back(Info->Contains[I].Name, Info->Contains[I].Flags);
  EXPECT_EQ(Contains, (std::vector<std::pair<std::string, int>>{
                          {"Quarnel", rtl::ufMainUnit | rtl::ufPackageUnit},
                          {"REST.Utils", 0},
                          {"SysInit", 0},
                          {"ImagesResource", 0}}));

  const rtl::TVersionInfo* Version = Module->VersionInfo;
  ASSERT_NE(Version, nullptr);
  EXPECT_EQ(std::vector<int>(Version->FileVersion, Version->FileVersion + 4),
            (std::vector<int>{1, 0, 0, 0}));
  EXPECT_EQ(std::vector<int>(Version->ProductVersion, Version->ProductVersion + 4),
            (std::vector<int>{1, 0, 0, 0}));
  EXPECT_STREQ(Version->FileDescription, "Quarnel");
  EXPECT_STREQ(Version->ProductName, "Quarnel");
  EXPECT_TRUE(std::string(Version->ProgramID).ends_with(".Quarnel")) << Version->ProgramID;
  EXPECT_EQ(Version->Language, 0x0409);
  EXPECT_EQ(Version->CodePage, 1252);

  const rtl::TResource* Icon = rtl::FindResource("MAINICON", "GROUP_ICON");
  ASSERT_NE(Icon, nullptr);
  // An icon file: its header, one directory entry, and the image where the entry says.
  const auto* Bytes = static_cast<const unsigned char*>(Icon->Data);
  // Reads a 16-bit little-endian number: the bytes 34 12 (hex) give 0x1234.
  const auto Word = [Bytes](std::size_t AAt) { return Bytes[AAt] | Bytes[AAt + 1] << 8; };
  // A 6-byte header and one 16-byte entry make 22 bytes, enough for Word(20), which reads up to
  // byte 21.
  ASSERT_GE(Icon->Size, 22u);
  EXPECT_EQ(Word(0), 0);
  EXPECT_EQ(Word(2), 1) << "not an icon";
  EXPECT_EQ(Word(4), 1) << "images";
  // Joins two 16-bit halves, low one first: 0x0010 at 14 and 0x0002 at 16 give 0x20010.
  const std::size_t ImageSize = Word(14) | Word(16) << 16;
  const std::size_t ImageAt = Word(18) | Word(20) << 16;
  EXPECT_EQ(ImageAt, 22u);
  // The image has to end with the last byte, with nothing missing and nothing behind it.
  EXPECT_EQ(ImageAt + ImageSize, Icon->Size);
}

TEST_F(ModuleLifecycle, FormDescribesOnePlainDataModule) {
  const rtl::TResource* Form = rtl::FindResource("TIMAGESRESOURCE1", "RCDATA");
  ASSERT_NE(Form, nullptr);
  // The length comes from the resource, as the data need not end in a zero byte.
  const rtl::TFormObject Object =
      rtl::ReadForm(std::string_view(static_cast<const char*>(Form->Data), Form->Size));
  EXPECT_EQ(Object.Name, "ImagesResource1");
  EXPECT_EQ(Object.ClassName, "TImagesResource1");
  std::vector<std::pair<std::string, std::string>> Properties;
  for (const rtl::TFormProperty& Property : Object.Properties)
    Properties.emplace_back(Property.Name, Property.Value);
  // A vector comparison, so the stored order of the properties counts.
  EXPECT_EQ(Properties, (std::vector<std::pair<std::string, std::string>>{
                            {"OldCreateOrder", "False"}, {"Height", "300"}, {"Width", "600"}}));
}

TEST_F(ModuleLifecycle, InitializeRegistersOnceAndFinalizeCallsNothing) {
  Initialize();
  ExpectImagesRegistrations(1);
  // A second call without Finalize between must not register again.
  Initialize();
  ExpectImagesRegistrations(1);
  Finalize();
  ExpectImagesRegistrations(1);
}

TEST_F(ModuleLifecycle, InitializeAfterFinalizeRegistersAgain) {
  Initialize();
  Finalize();
  Initialize();
  // The fixture keeps entries across Finalize, so two rounds of one registration add up to 2.
  ExpectImagesRegistrations(2);
  Finalize();
}

TEST_F(ModuleLifecycle, InitializeAfterAFailedRegistrationRegisters) {
  FailNextRegistration = true;
  // A failed start must not count as initialized; otherwise the next call would do nothing, as a
  // repeated Initialize does.
  EXPECT_THROW(Initialize(), rtl::Exception);
  EXPECT_TRUE(Registrations.empty());
  Initialize();
  ExpectImagesRegistrations(1);
  Finalize();
}

TEST_F(ModuleLifecycle, RegisteredFactoryBuildsTheInstanceFromItsForm) {
  Initialize();
  ASSERT_EQ(Registrations.size(), 1u);
  // This local hides the fixture's Instance. It is destroyed when the test body ends, before
  // TearDown unmaps the module, and it has to be, because the object's own code lives there.
  const std::unique_ptr<rtl::TObject> Instance = Registrations[0].Create(nullptr);
  const auto* DataModule = dynamic_cast<const rtl::TDataModule*>(Instance.get());
  ASSERT_NE(DataModule, nullptr);
  // The name and the sizes must equal the values stored in the form, which shows that the factory
  // reads it.
  EXPECT_EQ(DataModule->GetName(), "ImagesResource1");
  EXPECT_EQ(DataModule->GetHeight(), 300);
  EXPECT_EQ(DataModule->GetWidth(), 600);
  EXPECT_FALSE(DataModule->GetOldCreateOrder());
  EXPECT_EQ(DataModule->GetOwner(), nullptr);
  Finalize();
}

}  // namespace
