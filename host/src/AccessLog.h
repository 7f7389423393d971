// Text for the host's log: request fields escaped so that a client cannot forge log lines,
// and the one access-log line written per request. Pure functions; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace QuarnelHost {

// `AText` with control characters, DEL, bytes above 0x7F, '"' and '\' written as \xHH.
std::string EscapeForLog(std::string_view AText);

// `<remote> "<method> <target>" <status> <bytes> <milliseconds>ms`, method and target escaped.
std::string AccessLine(std::string_view ARemote, std::string_view AMethod, std::string_view ATarget,
                       int AStatus, std::uint64_t ABytes,
                       std::chrono::steady_clock::duration ADuration);

}  // namespace QuarnelHost
