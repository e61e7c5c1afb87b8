#pragma once
// The output mode of the HTTP front: debug mode prints the frame's own lines on standard output.
#include <string_view>

namespace kestrum::frame {

inline constexpr std::string_view kDebugTag = "[KESTRUM-debug] ";

void setDebugMode(bool on);  // set once, before the frame is built
bool debugMode();

// One debug line (tag, message, newline) on standard output; nothing in release mode.
void debugLine(std::string_view message);
// The error line when serving fails: standard error, debug mode only.
void debugErrorLine(std::string_view message);

}  // namespace kestrum::frame
