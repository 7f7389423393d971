// The package unit Quarnel: the module's package information, unit table, version record and
// resources, and its entry points. The operating system's load only records the module with the
// runtime; the host's loader runs the units through `Initialize` and `Finalize`, on its own
// thread, never on two threads at once.
#include <iterator>

#include "ImagesResource.h"
#include "rtl/Package.h"

namespace {

// The start-up unit, the required packages' units in dependency order (the runtime first, then
// the MIME decoder and the host interface, which is so ready when ImagesResource registers),
// then the module's own units. Only ImagesResource has work to do.
constexpr rtl::TPackageUnitEntry UNITS[] = {
    {"SysInit", nullptr, nullptr},
    {"System", nullptr, nullptr},
    {"SysUtils", nullptr, nullptr},
    {"Package", nullptr, nullptr},
    {"Forms", nullptr, nullptr},
    {"Classes", nullptr, nullptr},
    {"IOUtils", nullptr, nullptr},
    {"HeaderParams", nullptr, nullptr},
    {"MessageCoder", nullptr, nullptr},
    {"MessageCoderMIME", nullptr, nullptr},
    {"Host.ResourceAPI", nullptr, nullptr},
    {"Host.ResourceTypes", nullptr, nullptr},
    {"Host.Services", nullptr, nullptr},
    {"ImagesResource", &ImagesResource::Initialization, &ImagesResource::Finalization},
    {"Quarnel", nullptr, nullptr},
};

constexpr rtl::TPackageInfoTable PackageInfoTable = {static_cast<int>(std::size(UNITS)), UNITS};

// One MIME library stands for the MIME component pack.
constexpr const char* REQUIRES[] = {"mime", "hostapi", "rtl"};

constexpr rtl::TContainedUnit CONTAINS[] = {
    {"Quarnel", rtl::ufMainUnit | rtl::ufPackageUnit},
    {"REST.Utils", 0},
    {"SysInit", 0},
    {"ImagesResource", 0},
};

constexpr rtl::TPackageInfo PACKAGE_INFO = {.Flags = rtl::pfRunOnly | rtl::pfPackageModule,
                                            .Requires = REQUIRES,
                                            .RequiresCount = static_cast<int>(std::size(REQUIRES)),
                                            .Contains = CONTAINS,
                                            .ContainsCount = static_cast<int>(std::size(CONTAINS))};

constexpr rtl::TVersionInfo VERSION_INFO = {.FileVersion = {1, 0, 0, 0},
                                            .ProductVersion = {1, 0, 0, 0},
                                            .FileDescription = "Quarnel",
                                            .ProductName = "Quarnel",
                                            .ProgramID = "local.quarnel.Quarnel",
                                            .Language = 0x0409,
                                            .CodePage = 1252};

// The form an instance of TImagesResource1 is built from.
constexpr char IMAGES_RESOURCE_FORM[] =
    "object ImagesResource1: TImagesResource1\n"
    "  OldCreateOrder = False\n"
    "  Height = 300\n"
    "  Width = 600\n"
    "end\n";

// An icon file with one 1x1 image of 32 bits per pixel.
constexpr unsigned char MAIN_ICON[] = {
    0x00, 0x00, 0x01, 0x00, 0x01, 0x00,              // header: icon, one image
    0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x20, 0x00,  // 1x1, 1 plane, 32 bits
    0x30, 0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00,  // 48 bytes at offset 22
    0x28, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // bitmap header of 40 bytes, width 1
    0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x20, 0x00,  // height 2 (colour and mask), 32 bits
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // uncompressed, size left to the reader
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // no resolution
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // no palette
    0xB0, 0x60, 0x20, 0xFF,                          // the pixel, opaque
    0x00, 0x00, 0x00, 0x00,                          // the mask row
};

constexpr rtl::TResource RESOURCES[] = {
    {"RCDATA", "TIMAGESRESOURCE1", IMAGES_RESOURCE_FORM, sizeof IMAGES_RESOURCE_FORM - 1},
    {"GROUP_ICON", "MAINICON", MAIN_ICON, sizeof MAIN_ICON},
};

// The module's record; the runtime links it into its module list and counts its units in it.
rtl::TLibModule LibModule = {.PackageInfo = &PACKAGE_INFO,
                             .VersionInfo = &VERSION_INFO,
                             .Resources = RESOURCES,
                             .ResourceCount = static_cast<int>(std::size(RESOURCES))};

// The operating system's entry points: record the module and forget it, running no unit code.
__attribute__((constructor)) void Attach() { rtl::AttachModule(&LibModule); }
__attribute__((destructor)) void Detach() { rtl::DetachModule(&LibModule); }

}  // namespace

void Initialize() { rtl::PackageLoad(&PackageInfoTable, &LibModule); }

void Finalize() { rtl::PackageUnload(&PackageInfoTable, &LibModule); }

const rtl::TPackageInfoTable* GetPackageInfoTable() { return &PackageInfoTable; }
