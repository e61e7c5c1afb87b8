#pragma once
// The server's side of one request: the connection's socket and read buffer, the parser that holds the
// request, and the reply as it is being produced. The request handle (Context) is its public face.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frame/asio.hpp"
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/parser.hpp>

namespace kestrum::frame {

namespace http = boost::beast::http;
// The request parser. Beast keeps a field's name and value lengths in 16 bits and throws past that, out of
// the event loop; such a field fails the head as too large instead, in the head and in chunked trailers.
class RequestParser : public http::request_parser<http::buffer_body> {
  private:
    void on_field_impl(http::field name, std::string_view nameText, std::string_view value,
                       boost::beast::error_code& ec) override {
        constexpr std::size_t kLongestField = 65535 - 2;
        if (nameText.size() > kLongestField || value.size() > kLongestField) {
            ec = http::error::header_limit;
            return;
        }
        get().insert(name, nameText, value);
    }
};
using tcp = asio::ip::tcp;

// Bytes of reply body the server holds back before it decides between Content-Length and chunked.
inline constexpr std::size_t kOutputBufferSize = 2048;
// Unread body bytes the server discards to keep a connection alive; beyond this it closes instead.
inline constexpr std::size_t kDrainLimit = 256 * 1024;

class Exchange {
  public:
    // The socket is in non-blocking mode; peer is the connection's peer, read once per connection.
    Exchange(tcp::socket& socket, const std::optional<tcp::endpoint>& peer, boost::beast::flat_buffer& input,
             RequestParser& parser, std::string rawPath, std::string path, std::string rawQuery);

    // ---- the request, parsed once when the head arrives
    const http::request<http::buffer_body>& request() const { return parser_.get(); }
    std::string_view method() const { return method_; }
    std::string_view rawPath() const { return rawPath_; }
    std::string_view path() const { return path_; }
    std::string_view rawQuery() const { return rawQuery_; }
    bool isHead() const { return method_ == "HEAD"; }
    tcp::socket& socket() { return socket_; }
    const std::optional<tcp::endpoint>& peer() const { return peer_; }

    // ---- the body
    asio::awaitable<std::size_t> readBody(char* into, std::size_t size, std::error_code& ec);
    bool bodyDone() const { return parser_.is_done(); }

    // ---- the reply
    bool headCommitted() const { return headCommitted_; }
    void commitHead(int status);  // freezes the status; the bytes go out with the body or at the end
    http::fields& replyFields() { return replyFields_; }
    std::uint64_t bodyBytes() const { return bodyBytes_; }
    asio::awaitable<void> write(int status, std::string_view bytes);
    asio::awaitable<void> sendFile(int status, int fd, std::uint64_t offset, std::uint64_t length);
    // Completes the reply once the handler chain has returned; false when the connection must close.
    asio::awaitable<bool> finish(int status);
    void setCloseAfter() { closeAfter_ = true; }

  private:
    std::string serializeHead(std::optional<std::uint64_t> contentLength);
    asio::awaitable<void> flushHeld(bool finalFlush);
    asio::awaitable<void> sendAll(std::string_view bytes, bool more);
    [[noreturn]] void throwWriteFailure(const std::error_code& ec);

    tcp::socket& socket_;
    const std::optional<tcp::endpoint>& peer_;
    boost::beast::flat_buffer& input_;
    RequestParser& parser_;
    std::string method_;
    std::string rawPath_;
    std::string path_;
    std::string rawQuery_;

    bool continueSent_ = false;
    bool headCommitted_ = false;
    bool headFlushed_ = false;
    bool chunked_ = false;
    bool closeAfter_ = false;
    int sentStatus_ = 0;
    http::fields replyFields_;
    std::string held_;  // reply body held back until it outgrows the output buffer or the chain ends
    std::uint64_t bodyBytes_ = 0;
    std::optional<std::uint64_t> declaredLength_;
};

// Percent-decodes a URL path; nullopt when an escape is malformed.
std::optional<std::string> decodePath(std::string_view raw);

}  // namespace kestrum::frame
