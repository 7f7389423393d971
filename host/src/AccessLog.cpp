// Log text.
#include "AccessLog.h"

#include <fmt/format.h>

namespace QuarnelHost {

std::string EscapeForLog(std::string_view AText) {
  std::string Out;
  Out.reserve(AText.size());
  for (char C : AText) {
    auto Byte = static_cast<unsigned char>(C);
    if (Byte < 0x20 || Byte >= 0x7F || C == '"' || C == '\\')
      Out += fmt::format("\\x{:02X}", Byte);
    else
      Out += C;
  }
  return Out;
}

std::string AccessLine(std::string_view ARemote, std::string_view AMethod, std::string_view ATarget,
                       int AStatus, std::uint64_t ABytes,
                       std::chrono::steady_clock::duration ADuration) {
  double Milliseconds = std::chrono::duration<double, std::milli>(ADuration).count();
  return fmt::format("{} \"{} {}\" {} {} {:.3f}ms", ARemote, EscapeForLog(AMethod),
                     EscapeForLog(ATarget), AStatus, ABytes, Milliseconds);
}

}  // namespace QuarnelHost
