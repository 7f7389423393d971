// The host that every test of a suite shares: the fixture starts it before the suite's first
// test and stops it after the last, and the suite fails unless the host then exits with 0.
// Hold one as a static member of the fixture; use it from the test thread only.
//
//   class Download : public testing::Test {
//    protected:
//     static void SetUpTestSuite() { Host.Start({"--module", QUARNEL_TEST_MODULE_PATH}); }
//     static void TearDownTestSuite() { Host.Stop(); }
//     static inline TSuiteHost Host;
//   };
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/HostProcess.h"

namespace QuarnelHost::testing {

class TSuiteHost {
 public:
  // Starts the host with `AArgs`, as `THostProcess` does; throws what it throws.
  void Start(const std::vector<std::string>& AArgs);
  // Stops the host, when it runs, and adds a failure with its log unless it exits with 0.
  void Stop();
  // The running host. Throws `std::logic_error` when it is not running (its start failed).
  THostProcess& operator*() const;
  THostProcess* operator->() const { return &**this; }

 private:
  std::unique_ptr<THostProcess> FHost;
};

}  // namespace QuarnelHost::testing
