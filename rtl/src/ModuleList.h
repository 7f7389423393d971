// Inside the runtime: a count of the changes of the process-wide module list, so that what is
// derived from the modules' records (their parsed forms) can be kept until a module comes or
// goes. Any thread.
#pragma once

#include <cstdint>

namespace rtl {

// Changes whenever a module is recorded in or removed from the module list.
std::uint64_t ModuleListGeneration() noexcept;

}  // namespace rtl
