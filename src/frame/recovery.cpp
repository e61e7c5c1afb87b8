#include "frame/recovery.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fstream>
#include <map>

#include "frame/debug.hpp"
#include "frame/fault.hpp"
#include "frame/log.hpp"

#include <boost/stacktrace.hpp>

namespace kestrum::frame {

namespace {

constexpr std::string_view kReportPrefix = "\n\n\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

std::string recoveryTime() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d - %H:%M:%S", &local);
    return text;
}

std::string sourceLine(const std::string& file, std::size_t line,
                       std::map<std::string, std::vector<std::string>>& cache) {
    auto [entry, inserted] = cache.try_emplace(file);
    if (inserted) {
        std::ifstream source(file);
        for (std::string text; std::getline(source, text);) entry->second.push_back(text);
    }
    if (line == 0 || line > entry->second.size()) return "???";
    std::string text = entry->second[line - 1];
    auto first = text.find_first_not_of(" \t");
    return first == std::string::npos ? std::string() : text.substr(first);
}

// Two lines per frame, from the point of failure outward: where, then which function and what it said.
std::string formatTrace(const boost::stacktrace::stacktrace& trace) {
    std::string text;
    std::map<std::string, std::vector<std::string>> sources;
    for (const auto& frame : trace) {
        std::string file = frame.source_file();
        std::size_t line = frame.source_line();
        char head[64];
        std::snprintf(head, sizeof head, ":%zu (0x%zx)\n", line,
                      reinterpret_cast<std::size_t>(frame.address()));
        text += (file.empty() ? std::string("???") : file) + head;
        text += "\t" + frame.name() + ": " +
                (file.empty() ? std::string("???") : sourceLine(file, line, sources)) + "\n";
    }
    return text;
}

bool isBrokenConnection(const std::exception& failure) {
    if (!dynamic_cast<const BrokenConnection*>(&failure)) return false;
    std::string text = failure.what();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text.find("broken pipe") != std::string::npos ||
           text.find("connection reset by peer") != std::string::npos;
}

}  // namespace

asio::awaitable<void> recoveryStage(Context& ctx) {
    std::exception_ptr failure;
    try {
        co_await ctx.next();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;

    std::string text = "unknown failure";
    std::string trace;
    bool broken = false;
    try {
        std::rethrow_exception(failure);
    } catch (const InternalFault& fault) {
        text = fault.what();
        trace = formatTrace(fault.trace());
    } catch (const std::exception& other) {
        text = other.what();
        broken = isBrokenConnection(other);
        if (!broken) trace = formatTrace(boost::stacktrace::stacktrace());
    } catch (...) {
        trace = formatTrace(boost::stacktrace::stacktrace());
    }

    if (broken) {
        logLineWithPrefix(kReportPrefix, text + "\n" + ctx.requestHead() + std::string(kReset));
        ctx.recordPrivateFailure(text);
        ctx.abort();
        co_return;
    }
    std::string report = "[Recovery] " + recoveryTime() + " panic recovered:\n";
    if (debugMode()) report += ctx.requestHead() + "\n";
    report += text + "\n" + trace + std::string(kReset);
    logLineWithPrefix(kReportPrefix, report);
    ctx.setStatus(500);
    if (!ctx.headSent()) co_await ctx.sendHead();
    ctx.abort();
}

}  // namespace kestrum::frame
