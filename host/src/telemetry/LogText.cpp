// Log-text escaping.
#include "telemetry/LogText.h"

namespace QuarnelHost {

// Yields one to four bytes per input byte; empty text stays empty.
std::string EscapeForLog(std::string_view AText) {
  std::string Out;
  Out.reserve(AText.size());
  AppendEscapedForLog(Out, AText);
  return Out;
}

}  // namespace QuarnelHost
