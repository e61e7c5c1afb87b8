/*
 * Implements the request handle as a thin layer over Exchange. Request accessors read what
 * Exchange parsed. Reply calls hand it the pending status_, which Exchange fixes when the head is
 * committed. next() runs the chain given to setChain, and abort() cuts it short.
 */
#include "frame/context.hpp"

#include <string>

#include "frame/debug.hpp"
#include "frame/exchange.hpp"

namespace kestrum::frame {

std::string_view Context::method() const {
    return exchange_.method();
}
std::string_view Context::path() const {
    return exchange_.path();
}
std::string_view Context::rawPath() const {
    return exchange_.rawPath();
}
std::string_view Context::rawQuery() const {
    return exchange_.rawQuery();
}
unsigned Context::version() const {
    return exchange_.request().version();
}

std::string_view Context::header(std::string_view name) const {
    const auto& request = exchange_.request();
    auto found = request.find(name);
    if (found == request.end()) return {};
    return found->value();
}

bool Context::hasHeader(std::string_view name) const {
    const auto& request = exchange_.request();
    return request.find(name) != request.end();
}

// Rebuilt from the parsed request rather than the received bytes: version 11 or above prints as
// HTTP/1.1, anything lower as HTTP/1.0.
std::string Context::requestHead() const {
    const auto& request = exchange_.request();
    std::string head;
    head.append(request.method_string()).append(" ").append(request.target());
    head.append(request.version() >= 11 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n");
    for (const auto& field : request) {
        head.append(field.name_string()).append(": ");
        // A credential never reaches a report.
        if (field.name() == http::field::authorization)
            head.append("*");
        else
            head.append(field.value());
        head.append("\r\n");
    }
    head.append("\r\n");
    return head;
}

std::string Context::peerAddress() const {
    if (!exchange_.peer()) return {};
    const auto& endpoint = *exchange_.peer();
    auto address = endpoint.address();
    std::string text;
    if (address.is_v6()) text.push_back('[');
    text.append(address.to_string());
    if (address.is_v6()) text.push_back(']');
    text.push_back(':');
    text.append(std::to_string(endpoint.port()));
    return text;
}

std::string Context::peerHost() const {
    if (!exchange_.peer()) return {};
    auto address = exchange_.peer()->address();
    // An IPv4 client on a dual-stack socket arrives as ::ffff:a.b.c.d and is reported in plain
    // IPv4 form.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    return address.to_string();
}

asio::awaitable<std::size_t> Context::readBody(std::span<char> into, std::error_code& ec) {
    co_return co_await exchange_.readBody(into.data(), into.size(), ec);
}

void Context::setStatus(int code) {
    // Once the head is committed the new code is still stored, but Exchange keeps the status it
    // committed first, so the change shows only in status() and the warning.
    if (code <= 0 || code == status_) return;
    if (exchange_.headCommitted()) {
        debugLine("[WARNING] Headers were already written. Wanted to override status code " +
                  std::to_string(status_) + " with " + std::to_string(code));
    }
    status_ = code;
}

void Context::setHeader(std::string_view name, std::string_view value) {
    exchange_.replyFields().set(name, value);
}
void Context::removeHeader(std::string_view name) {
    exchange_.replyFields().erase(name);
}

std::string_view Context::replyHeader(std::string_view name) const {
    auto& fields = exchange_.replyFields();
    auto found = fields.find(name);
    if (found == fields.end()) return {};
    return found->value();
}

bool Context::headSent() const {
    return exchange_.headCommitted();
}
std::uint64_t Context::bytesWritten() const {
    return exchange_.bodyBytes();
}

asio::awaitable<void> Context::sendHead() {
    // Only fixes the status; the head's bytes go out with later body output or when the exchange
    // finishes.
    exchange_.commitHead(status_);
    co_return;
}

asio::awaitable<void> Context::write(std::string_view bytes) {
    co_await exchange_.write(status_, bytes);
}

asio::awaitable<void> Context::sendFile(int fd, std::uint64_t offset, std::uint64_t length) {
    co_await exchange_.sendFile(status_, fd, offset, length);
}

asio::awaitable<void> Context::next() {
    // position_ moves before the await, so a handler that awaits next() itself runs the rest of
    // the chain and this loop then finds nothing left; abort() moves it to the end and stops both.
    while (position_ < chain_.size()) {
        const Handler& handler = chain_[position_++];
        co_await handler(*this);
    }
}

}  // namespace kestrum::frame
