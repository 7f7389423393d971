// Export marker of the host contract library, shared by the host and every module.
#pragma once

#define HOSTAPI_API __attribute__((visibility("default")))
