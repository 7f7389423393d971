// A warning that may repeat many times a second (a connection flood, descriptors running out)
// goes to the log at most once per interval, with the count of the ones left out. One thread at
// a time may use a `TThrottledWarning` (the server's accept strand).
#pragma once

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstddef>
#include <utility>

namespace QuarnelHost {

class TThrottledWarning {
 public:
  // Logs the warning, unless one went out less than the interval ago.
  template <class... TArgs>
  void Warn(spdlog::format_string_t<TArgs...> AFormat, TArgs&&... AArgs) {
    const auto Now = std::chrono::steady_clock::now();
    if (Now < FNext) {
      ++FSuppressed;
      return;
    }
    if (FSuppressed > 0)
      spdlog::warn("({} more like the next one in the last {} s)", FSuppressed, INTERVAL.count());
    spdlog::warn(AFormat, std::forward<TArgs>(AArgs)...);
    FSuppressed = 0;
    FNext = Now + INTERVAL;
  }

 private:
  static constexpr std::chrono::seconds INTERVAL{10};
  std::chrono::steady_clock::time_point FNext{};
  std::size_t FSuppressed = 0;
};

}  // namespace QuarnelHost
