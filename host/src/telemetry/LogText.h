// Request texts made safe for a log line: every byte that could end a line, forge a field or
// confuse a terminal is written as \xHH, so a client cannot forge lines. Pure functions; any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace QuarnelHost {

// The most bytes one byte of request text takes in a log line: "\xHH".
inline constexpr std::size_t MOST_ESCAPED = 4;

// Writes `AText` at `AOut`, which has room for `MOST_ESCAPED` bytes per byte of it, with control
// characters, DEL, bytes above 0x7F, '"' and '\' written as \xHH; returns the end of what it
// wrote. Inline, as the access log writes every field of every line through it.
inline char* PutEscapedForLog(char* AOut, std::string_view AText) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (const char C : AText) {
    const auto Byte = static_cast<unsigned char>(C);
    if (Byte >= 0x20 && Byte < 0x7F && C != '"' && C != '\\') {
      *AOut++ = C;
      continue;
    }
    *AOut++ = '\\';
    *AOut++ = 'x';
    *AOut++ = HEX[Byte >> 4];
    *AOut++ = HEX[Byte & 0xF];
  }
  return AOut;
}

// Appends `AText` to `AOut`, escaped as `PutEscapedForLog` writes it.
inline void AppendEscapedForLog(std::string& AOut, std::string_view AText) {
  const std::size_t Start = AOut.size();
  AOut.resize(Start + MOST_ESCAPED * AText.size());
  AOut.resize(static_cast<std::size_t>(PutEscapedForLog(AOut.data() + Start, AText) - AOut.data()));
}

// `AText` escaped as `AppendEscapedForLog` does.
std::string EscapeForLog(std::string_view AText);

}  // namespace QuarnelHost
