#pragma once
// The line logger on standard error: local date and time, a blank, the message, one write per line.
#include <string>
#include <string_view>

namespace kestrum::frame {

// Writes "YYYY/MM/DD hh:mm:ss " + message to standard error, adding a newline when the message lacks one.
void logLine(std::string_view message);

// Logs the message, then ends the process with exit status 1.
[[noreturn]] void logFatal(std::string_view message);

// The same line with prefix written before the date and time (the fault report's logger puts two newlines
// and the red colour there).
void logLineWithPrefix(std::string_view prefix, std::string_view message);

// The text of one log line as logLineWithPrefix writes it, for the current local time.
std::string formatLogLine(std::string_view prefix, std::string_view message);

}  // namespace kestrum::frame
