// Export marker of the MIME library: everything marked MIME_API is shared by every module that
// links libmime, so each decoder class, vtable and exception type exists once per process.
#pragma once

#define MIME_API __attribute__((visibility("default")))
