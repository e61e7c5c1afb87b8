/*
 * Runs the rest of the handler chain and turns any exception that escapes it into a log report.
 * recoveryStage sorts failures into two kinds. A broken connection is logged briefly and recorded
 * on the context; anything else gets a timestamped report with a stack trace and status 500.
 * formatTrace groups return addresses by loaded module through dladdr and resolves each module
 * with a single addr2line process in resolveModule. It then writes two lines per frame, with the
 * source text read by sourceLine.
 */
#include "frame/recovery.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fstream>
#include <map>

#include "frame/debug.hpp"
#include "frame/fault.hpp"
#include "frame/log.hpp"

namespace kestrum::frame {

namespace {

// Two blank lines, then red text; kReset ends the colour.
constexpr std::string_view kReportPrefix = "\n\n\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

// Local time as year/month/day - hours:minutes:seconds; localtime_r avoids the shared result
// buffer of localtime.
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

struct FrameInfo {
    std::uintptr_t address = 0;
    std::string function = "???";
    std::string file;
    std::size_t line = 0;
};

// Resolves every frame of one module with a single addr2line run: function names and file:line pairs.
void resolveModule(const std::string& module, std::vector<FrameInfo*>& frames, std::uintptr_t base) {
    // The module path is single-quoted for the shell; formatTrace skips paths that contain a
    // quote, so the quoting holds. -f asks for function names and -C demangles them.
    std::string command = "addr2line -f -C -e '" + module + "'";
    // Every address goes into the one command line, as an offset from the module's load base.
    for (const FrameInfo* frame : frames) {
        char offset[32];
        // A return address points after its call; one byte back names the calling line.
        std::snprintf(offset, sizeof offset, " 0x%zx", static_cast<std::size_t>(frame->address - base - 1));
        command += offset;
    }
    command += " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return;
    char* line = nullptr;
    std::size_t capacity = 0;
    auto nextLine = [&](std::string& out) {
        // getline grows line as needed; the buffer is freed once after the loop.
        ssize_t length = ::getline(&line, &capacity, pipe);
        if (length <= 0) return false;
        out.assign(line, static_cast<std::size_t>(length));
        if (out.back() == '\n') out.pop_back();
        return true;
    };
    for (FrameInfo* frame : frames) {
        std::string function, location;
        // addr2line answers with two lines per address, in order. If its output ends early, the
        // remaining frames stay unresolved.
        if (!nextLine(function) || !nextLine(location)) break;
        if (function != "??") frame->function = function;
        auto colon = location.rfind(':');
        if (colon != std::string::npos && location.compare(0, 2, "??") != 0) {
            frame->file = location.substr(0, colon);
            frame->line = std::strtoul(location.c_str() + colon + 1, nullptr, 10);
        }
    }
    std::free(line);
    ::pclose(pipe);
}

// Two lines per frame, from the point of failure outward: where, then which function and what it said.
std::string formatTrace(const boost::stacktrace::stacktrace& trace) {
    // All frames are stored before any pointers to them are taken below, so the vector is never
    // resized while those pointers are held.
    std::vector<FrameInfo> frames;
    for (const auto& frame : trace) {
        FrameInfo info;
        info.address = reinterpret_cast<std::uintptr_t>(frame.address());
        frames.push_back(std::move(info));
    }
    std::map<std::string, std::pair<std::uintptr_t, std::vector<FrameInfo*>>> modules;
    for (FrameInfo& frame : frames) {
        Dl_info info{};
        // Frames that dladdr cannot place in a module stay unresolved.
        if (::dladdr(reinterpret_cast<void*>(frame.address), &info) == 0 || !info.dli_fname) continue;
        std::string module = info.dli_fname;
        if (module.empty() || module.find('\'') != std::string::npos) continue;
        // One entry per module, holding its base address and the frames to resolve.
        auto& entry = modules[module];
        entry.first = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
        entry.second.push_back(&frame);
    }
    for (auto& [module, entry] : modules) resolveModule(module, entry.second, entry.first);

    std::string text;
    std::map<std::string, std::vector<std::string>> sources;
    for (const FrameInfo& frame : frames) {
        char head[64];
        std::snprintf(head, sizeof head, ":%zu (0x%zx)\n", frame.line,
                      static_cast<std::size_t>(frame.address));
        text += (frame.file.empty() ? std::string("???") : frame.file) + head;
        text += "\t" + frame.function + ": " +
                (frame.file.empty() ? std::string("???") : sourceLine(frame.file, frame.line, sources)) +
                "\n";
    }
    return text;
}

// Requires both the BrokenConnection type and a message that names a broken pipe or a reset
// connection, compared without regard to case. Any other BrokenConnection failure gets a full
// report.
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
        // The catch only stores the exception; handling happens outside it because co_await, used
        // further down, is not allowed inside a catch block.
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

    // A broken connection gets no trace and no 500. The message and request head go to the log,
    // the failure is recorded on the context for the request log's Error lines, and the request is
    // aborted.
    if (broken) {
        logLineWithPrefix(kReportPrefix, text + "\n" + ctx.requestHead() + std::string(kReset));
        ctx.recordPrivateFailure(text);
        ctx.abort();
        co_return;
    }
    std::string report = "[Recovery] " + recoveryTime() + " panic recovered:\n";
    // The request head is included only in debug mode.
    if (debugMode()) report += ctx.requestHead() + "\n";
    report += text + "\n" + trace + std::string(kReset);
    logLineWithPrefix(kReportPrefix, report);
    // Set before sendHead, so a head not yet sent carries 500; if the head already went out, the
    // status sent then stands.
    ctx.setStatus(500);
    if (!ctx.headSent()) co_await ctx.sendHead();
    ctx.abort();
}

}  // namespace kestrum::frame
