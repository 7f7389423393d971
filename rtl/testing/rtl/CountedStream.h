// Test support: a memory stream that counts its destructions in a counter of the test's, to
// see who frees a stream and when. For tests only; one thread.
#pragma once

#include "rtl/Classes.h"

namespace rtl::testing {

class TCountedStream : public rtl::TMemoryStream {
 public:
  explicit TCountedStream(int& ADestroyed) : FDestroyed(ADestroyed) {}
  ~TCountedStream() override { ++FDestroyed; }

 private:
  int& FDestroyed;
};

}  // namespace rtl::testing
