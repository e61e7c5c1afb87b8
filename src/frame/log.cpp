/*
 * Writes timestamped lines to standard error. formatLogLine builds the complete line first, and
 * logLineWithPrefix sends it under one mutex, so lines written through these functions do not
 * interleave.
 */
#include "frame/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace kestrum::frame {

namespace {

std::mutex& standardErrorLock() {
    // A function-local static is built on first use, so the mutex exists whenever a caller reaches
    // it.
    static std::mutex lock;
    return lock;
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // write may take fewer bytes than asked; the loop sends the remainder.
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report a failing standard error
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

std::string formatLogLine(std::string_view prefix, std::string_view message) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line;
    // 20 is the stamp's length: "YYYY/MM/DD hh:mm:ss " is 10 + 1 + 8 + 1 characters.
    line.reserve(prefix.size() + 20 + message.size() + 1);
    line.append(prefix).append(stamp).append(message);
    if (message.empty() || message.back() != '\n') line += '\n';
    return line;
}

void logLineWithPrefix(std::string_view prefix, std::string_view message) {
    const std::string line = formatLogLine(prefix, message);
    std::lock_guard guard(standardErrorLock());
    writeAll(STDERR_FILENO, line);
}

void logLine(std::string_view message) {
    logLineWithPrefix({}, message);
}

void logFatal(std::string_view message) {
    logLine(message);
    // Like a crash of the whole process: no static destructors racing threads that still serve.
    std::fflush(nullptr);
    // _Exit runs no atexit handlers, which is why stdio buffers are flushed just before it.
    std::_Exit(1);
}

}  // namespace kestrum::frame
