/*
 * Wraps the rest of the chain to time it, then writes one formatted line per request to standard
 * output.
 */
#include "frame/request_log.hpp"

#include <unistd.h>

#include "frame/request_log_format.hpp"

namespace kestrum::frame {

asio::awaitable<void> requestLogStage(Context& ctx) {
    // Latency uses the steady clock, which wall-clock changes do not affect; the end stamp uses
    // the system clock for the printed time.
    auto start = std::chrono::steady_clock::now();
    RequestLogFields fields;
    fields.path = ctx.path();
    fields.rawQuery = ctx.rawQuery();

    co_await ctx.next();

    fields.latency = std::chrono::steady_clock::now() - start;
    fields.end = std::chrono::system_clock::now();
    fields.status = ctx.status();
    std::string peer = ctx.peerHost();
    // Any peer text without a colon counts as IPv4.
    bool peerIsV4 = !peer.empty() && peer.find(':') == std::string::npos;
    fields.clientAddress =
        clientAddress(peer, peerIsV4, ctx.header("X-Forwarded-For"), ctx.header("X-Real-IP"));
    fields.method = ctx.method();
    fields.privateErrors = ctx.privateFailures();
    std::string line = formatRequestLogLine(fields, requestLogColours());
    // One write per line, so lines of concurrent requests never interleave; a failed write is ignored.
    [[maybe_unused]] auto written = ::write(STDOUT_FILENO, line.data(), line.size());
}

}  // namespace kestrum::frame
