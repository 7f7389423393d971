// The JSON description of a loaded, initialized module printed by --describe: its package
// information, unit table, version record, and each registered resource class with its routes
// and the properties of its form. Runs on the loader's thread.
#pragma once

#include <nlohmann/json.hpp>

#include "resources/ModuleLoader.h"

namespace QuarnelHost {

// Describes `AModule`. Throws `rtl::Exception` when a registered class's routes are invalid
// and `rtl::EReadError` when its form cannot be read.
nlohmann::ordered_json DescribeModule(const TModule& AModule);

}  // namespace QuarnelHost
