// Export marker of the runtime library: everything marked RTL_API is shared by the host
// and every module, so each class, vtable and exception type exists once per process.
#pragma once

#define RTL_API __attribute__((visibility("default")))
