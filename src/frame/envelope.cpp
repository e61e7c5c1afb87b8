#include "base.hpp"

#include <string>

#include "frame/context.hpp"
#include "frame/envelope_json.hpp"

namespace kestrum {
namespace {

constexpr std::string_view jsonContentType = "application/json; charset=utf-8";

// Replies with these statuses carry no body in HTTP/1.1.
bool bodiless(std::int64_t code) {
    return (code >= 100 && code <= 199) || code == 204 || code == 304;
}

}  // namespace

asio::awaitable<void> Base::RJson(frame::Context& ctx, std::int64_t code, std::string_view msg) const {
    ctx.setStatus(static_cast<int>(code));
    if (ctx.replyHeader("Content-Type").empty()) ctx.setHeader("Content-Type", jsonContentType);
    if (bodiless(code)) {
        co_await ctx.sendHead();
    } else {
        // One write of the whole body, so the server knows its length before the head goes out.
        const std::string body = frame::encodeEnvelope(code, msg);
        co_await ctx.write(body);
    }
    ctx.abort();
}

}  // namespace kestrum
