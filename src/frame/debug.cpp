/*
 * Keeps the debug switch in a file-local flag and, only while it is set, writes each tagged line
 * with a single write call to standard output or standard error.
 */
#include "frame/debug.hpp"

#include <unistd.h>

#include <string>

namespace kestrum::frame {

namespace {
bool debugOn = false;

void writeLine(int fd, std::string_view message) {
    std::string line;
    line.reserve(kDebugTag.size() + message.size() + 1);
    line.append(kDebugTag).append(message);
    // A message that already ends in a newline gets no second one.
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
}
}  // namespace

void setDebugMode(bool on) {
    debugOn = on;
}
bool debugMode() {
    return debugOn;
}

void debugLine(std::string_view message) {
    if (debugOn) writeLine(STDOUT_FILENO, message);
}

void debugErrorLine(std::string_view message) {
    if (debugOn) writeLine(STDERR_FILENO, message);
}

}  // namespace kestrum::frame
