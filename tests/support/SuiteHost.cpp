// The host a test suite shares.
#include "support/SuiteHost.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace QuarnelHost::testing {

void TSuiteHost::Start(const std::vector<std::string>& AArgs) {
  FHost = std::make_unique<THostProcess>(AArgs);
}

void TSuiteHost::Stop() {
  if (!FHost) return;
  // Released first, so that a stop that throws still leaves the suite without a host.
  const std::unique_ptr<THostProcess> Host = std::move(FHost);
  EXPECT_EQ(Host->Stop(), 0) << Host->Log();
}

THostProcess& TSuiteHost::operator*() const {
  if (!FHost) throw std::logic_error("the suite's host is not running: it did not start");
  return *FHost;
}

}  // namespace QuarnelHost::testing
