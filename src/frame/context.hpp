#pragma once
// The request handle: everything an operation sees of one HTTP exchange.
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "frame/asio.hpp"

namespace kestrum::frame {

class Context;
class Exchange;  // the server's side of a request: socket, parser, output buffer

using Handler = std::function<asio::awaitable<void>(Context&)>;

class Context {
  public:
    explicit Context(Exchange& exchange) : exchange_(exchange) {}
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // ---- the request
    std::string_view method() const;
    std::string_view path() const;                         // percent-decoded, never cleaned
    std::string_view rawPath() const;                      // the target's path as sent, before decoding
    std::string_view rawQuery() const;                     // after the first "?", without it
    unsigned version() const;                              // 10 or 11
    std::string_view header(std::string_view name) const;  // first value, name case-insensitive; "" if absent
    bool hasHeader(std::string_view name) const;
    std::string requestHead()
        const;  // request line and header lines, CRLF-separated, Authorization shown as "*"
    std::string_view param() const { return param_; }  // the catch-all `filepath` of the download routes
    void setParam(std::string_view p) { param_ = p; }
    std::string peerAddress() const;  // host:port, "" when unknown
    std::string peerHost() const;     // the peer's IP address alone, "" when unknown

    // ---- the body: ec is set when the stream fails; 0 bytes with no error means the body has ended.
    // The first read answers "Expect: 100-continue" with the interim 100 response.
    asio::awaitable<std::size_t> readBody(std::span<char> into, std::error_code& ec);

    // ---- the reply: the status stays pending until the head goes out
    int status() const { return status_; }
    void setStatus(int code);
    void setHeader(std::string_view name, std::string_view value);  // replaces every earlier value
    void removeHeader(std::string_view name);
    std::string_view replyHeader(std::string_view name) const;
    bool headSent() const;
    std::uint64_t bytesWritten() const;
    asio::awaitable<void> sendHead();
    asio::awaitable<void> write(std::string_view bytes);
    // Sends [offset, offset+length) of fd straight from the page cache; the head goes out first.
    asio::awaitable<void> sendFile(int fd, std::uint64_t offset, std::uint64_t length);

    // ---- the handler chain
    asio::awaitable<void> next();
    void abort() { position_ = chain_.size(); }
    void setChain(std::span<const Handler> chain) {
        chain_ = chain;
        position_ = 0;
    }

    // ---- failures recorded for the request log
    void recordPrivateFailure(std::string text) { privateFailures_.push_back(std::move(text)); }
    const std::vector<std::string>& privateFailures() const { return privateFailures_; }

    Exchange& exchange() { return exchange_; }

  private:
    Exchange& exchange_;
    std::string param_;
    int status_ = 200;
    std::span<const Handler> chain_;
    std::size_t position_ = 0;
    std::vector<std::string> privateFailures_;
};

// A reply that cannot be written because the peer has gone: the fault recovery tells it apart.
class BrokenConnection : public std::runtime_error {
  public:
    BrokenConnection(std::error_code code, const std::string& text) : std::runtime_error(text), code_(code) {}
    std::error_code code() const { return code_; }

  private:
    std::error_code code_;
};

}  // namespace kestrum::frame
