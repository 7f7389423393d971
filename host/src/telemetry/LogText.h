// Request texts made safe for a log line: every byte that could end a line, forge a field or
// confuse a terminal is written as \xHH, so a client cannot forge lines. Pure functions; any
// thread.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace QuarnelHost {

// Appends `AText` to `AOut` with control characters, DEL, bytes above 0x7F, '"' and '\'
// written as \xHH. Inline, as the access log appends every field of every line through it.
inline void AppendEscapedForLog(std::string& AOut, std::string_view AText) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  auto Plain = [](char C) {
    auto Byte = static_cast<unsigned char>(C);
    return Byte >= 0x20 && Byte < 0x7F && C != '"' && C != '\\';
  };
  // Runs of plain characters go in one append each.
  for (auto It = AText.begin(); It != AText.end();) {
    auto Run = std::find_if_not(It, AText.end(), Plain);
    AOut.append(It, Run);
    if (Run == AText.end()) break;
    auto Byte = static_cast<unsigned char>(*Run);
    const char Escaped[] = {'\\', 'x', HEX[Byte >> 4], HEX[Byte & 0xF]};
    AOut.append(Escaped, sizeof Escaped);
    It = Run + 1;
  }
}

// `AText` escaped as `AppendEscapedForLog` does.
std::string EscapeForLog(std::string_view AText);

}  // namespace QuarnelHost
