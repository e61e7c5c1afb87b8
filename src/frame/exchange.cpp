/*
 * Carries the server's side of one HTTP exchange over a Beast request parser and the raw socket.
 * readBody pulls the request body into caller memory, while write and sendFile send the reply. The
 * first of these commits the status. Body bytes wait in held_ until kOutputBufferSize is passed or
 * finish runs. flushHeld then picks the framing: a declared Content-Length, an exact length known
 * at the end, chunks under HTTP/1.1 or closing the connection under HTTP/1.0. finish tells whether
 * the connection can carry another request, and sendAll and throwWriteFailure turn socket errors
 * into exceptions.
 */
#include "frame/exchange.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>

#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "frame/context.hpp"
#include "frame/http_date.hpp"
#include "frame/system_error_text.hpp"

namespace kestrum::frame {

namespace {

bool bodyAllowed(int status) {
    return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void appendDecimal(std::string& out, std::uint64_t value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

std::string endpointText(const tcp::endpoint& endpoint) {
    auto address = endpoint.address();
    std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return text + ":" + std::to_string(endpoint.port());
}

}  // namespace

std::optional<std::string> decodePath(std::string_view raw) {
    std::string decoded;
    decoded.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            decoded.push_back(raw[i]);
            continue;
        }
        // A '%' needs two hex digits after it: "%2" at the end or "%zz" makes the whole path
        // undecodable, while "%2F" simply becomes '/'.
        if (i + 2 >= raw.size()) return std::nullopt;
        int high = hexValue(raw[i + 1]), low = hexValue(raw[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return decoded;
}

Exchange::Exchange(tcp::socket& socket, const std::optional<tcp::endpoint>& peer,
                   boost::beast::flat_buffer& input, RequestParser& parser, std::string rawPath,
                   std::string path, std::string rawQuery)
    : socket_(socket),
      peer_(peer),
      input_(input),
      parser_(parser),
      method_(parser.get().method_string()),
      rawPath_(std::move(rawPath)),
      path_(std::move(path)),
      rawQuery_(std::move(rawQuery)) {}

asio::awaitable<std::size_t> Exchange::readBody(char* into, std::size_t size, std::error_code& ec) {
    ec.clear();
    // The interim 100 goes out at most once, before the first body read, and never after the reply
    // head has been flushed, since it must come before the final response.
    if (!continueSent_) {
        continueSent_ = true;
        auto expect = parser_.get()[http::field::expect];
        if (parser_.get().version() >= 11 && boost::beast::iequals(expect, "100-continue") && !headFlushed_)
            co_await sendAll("HTTP/1.1 100 Continue\r\n\r\n", false);
    }
    // Beast reads no more than the room left in the connection's buffer: give it a block's worth.
    if (input_.capacity() - input_.size() < size)
        input_.reserve(input_.size() + std::min<std::size_t>(size, 65536));
    while (!parser_.is_done() && size > 0) {
        auto& body = parser_.get().body();
        // The buffer body stores straight into the caller's memory and shrinks body.size by what
        // it stored, so size minus body.size is the count read.
        body.data = into;
        body.size = size;
        boost::system::error_code readError;
        co_await http::async_read_some(socket_, input_, parser_,
                                       asio::redirect_error(asio::use_awaitable, readError));
        std::size_t got = size - body.size;
        // need_buffer only means the caller's span is full, which is no failure here.
        if (readError == http::error::need_buffer) readError = {};
        if (readError) {
            // A peer that stops mid-body shows as connection_aborted and other errors keep their
            // code; either way the connection ends after this reply.
            ec = readError == http::error::partial_message || readError == asio::error::eof
                     ? std::make_error_code(std::errc::connection_aborted)
                     : std::error_code(readError.value(), std::system_category());
            closeAfter_ = true;
            co_return got;
        }
        // A read may consume only framing, such as a chunk size, and store nothing, so the loop
        // reads again until bytes arrive or the body ends.
        if (got > 0) co_return got;
    }
    co_return 0;
}

void Exchange::commitHead(int status) {
    // The first commit wins: a later status never replaces sentStatus_.
    if (headCommitted_) return;
    headCommitted_ = true;
    sentStatus_ = status;
}

std::string Exchange::serializeHead(std::optional<std::uint64_t> contentLength) {
    std::string head;
    head.reserve(256);
    head.append("HTTP/1.1 ");
    appendDecimal(head, static_cast<std::uint64_t>(sentStatus_));
    head.push_back(' ');
    auto reason = http::obsolete_reason(static_cast<http::status>(sentStatus_));
    head.append(reason.data(), reason.size());
    head.append("\r\n");
    bool hasDate = false;
    for (const auto& field : replyFields_) {
        auto name = field.name_string();
        auto value = field.value();
        if (field.name() == http::field::date) hasDate = true;
        head.append(name.data(), name.size()).append(": ");
        // A value may carry a name from the file system; a line break in it must not start a header.
        for (char c : value) head.push_back(c == '\r' || c == '\n' ? ' ' : c);
        head.append("\r\n");
    }
    // A Date field set by a handler is kept; otherwise the current time is added.
    if (!hasDate) head.append("Date: ").append(httpDateNow()).append("\r\n");
    if (contentLength) {
        head.append("Content-Length: ");
        appendDecimal(head, *contentLength);
        head.append("\r\n");
    } else if (chunked_) {
        head.append("Transfer-Encoding: chunked\r\n");
    }
    // HTTP/1.1 keeps connections open by default, so only closing is announced there; HTTP/1.0
    // needs keep-alive stated.
    if (closeAfter_) {
        head.append("Connection: close\r\n");
    } else if (parser_.get().version() < 11) {
        head.append("Connection: keep-alive\r\n");
    }
    head.append("\r\n");
    return head;
}

// Sends the head and what the body holds so far. finalFlush: the chain has ended, so the whole body is
// known and its length can be announced.
asio::awaitable<void> Exchange::flushHeld(bool finalFlush) {
    std::optional<std::uint64_t> announced;
    if (auto declared = replyFields_.find(http::field::content_length); declared != replyFields_.end()) {
        std::uint64_t value = 0;
        auto text = declared->value();
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The handler's own Content-Length goes out as set, and announced stays empty so none is
        // added; it is remembered only when it parses fully, so finish can compare it with the
        // bytes written.
        if (error == std::errc() && end == text.data() + text.size()) declaredLength_ = value;
    } else if (!bodyAllowed(sentStatus_)) {
        // no framing at all
    } else if (finalFlush) {
        // At the end the exact length is known: the held bytes, or for HEAD the count the handler
        // wrote. A HEAD whose handler wrote 500 bytes announces 500 and sends none; a HEAD with
        // nothing written announces no length.
        if (!isHead() || bodyBytes_ > 0) announced = isHead() ? bodyBytes_ : held_.size();
    } else if (isHead()) {
        // nothing of a HEAD body is ever sent
    } else if (parser_.get().version() >= 11) {
        chunked_ = true;
    } else {
        closeAfter_ = true;  // HTTP/1.0 knows no chunks: the end of the connection ends the body
    }
    std::string head = serializeHead(announced);
    headFlushed_ = true;
    if (held_.empty()) {
        // While the body continues, MSG_MORE lets the kernel join the head with the next send.
        co_await sendAll(head, !finalFlush);
        co_return;
    }
    if (chunked_) {
        char size[20];
        auto end = std::to_chars(size, size + sizeof size, held_.size(), 16).ptr;
        // Held bytes go out as the first chunk, its size in hex: 4096 bytes are prefixed with
        // "1000\r\n".
        head.append(size, end).append("\r\n").append(held_).append("\r\n");
    } else {
        head.append(held_);
    }
    held_.clear();
    co_await sendAll(head, !finalFlush);
}

asio::awaitable<void> Exchange::write(int status, std::string_view bytes) {
    commitHead(status);
    bodyBytes_ += bytes.size();
    // Bytes are counted even when none are sent, so a HEAD reply can announce the length a GET
    // would get.
    if (isHead() || !bodyAllowed(sentStatus_) || bytes.empty()) co_return;
    if (!headFlushed_) {
        held_.append(bytes);
        // Below the threshold the body stays held, so a short reply gets an exact Content-Length
        // at finish.
        if (held_.size() > kOutputBufferSize) co_await flushHeld(false);
        co_return;
    }
    if (chunked_) {
        std::string framed;
        framed.reserve(bytes.size() + 16);
        char size[20];
        auto end = std::to_chars(size, size + sizeof size, bytes.size(), 16).ptr;
        framed.append(size, end).append("\r\n").append(bytes).append("\r\n");
        co_await sendAll(framed, true);
    } else {
        co_await sendAll(bytes, true);
    }
}

asio::awaitable<void> Exchange::sendFile(int status, int fd, std::uint64_t offset, std::uint64_t length) {
    commitHead(status);
    bodyBytes_ += length;
    if (isHead() || !bodyAllowed(sentStatus_) || length == 0) co_return;
    // The head and any held bytes must reach the socket before the file's bytes.
    if (!headFlushed_) co_await flushHeld(false);
    if (chunked_) {
        char size[20];
        auto end = std::to_chars(size, size + sizeof size, length, 16).ptr;
        std::string header(size, end);
        header.append("\r\n");
        co_await sendAll(header, true);
    }
    // sendfile: the file's bytes never enter user space
    off_t position = static_cast<off_t>(offset);
    std::uint64_t remaining = length;
    while (remaining > 0) {
        ssize_t sent = ::sendfile(socket_.native_handle(), fd, &position,
                                  static_cast<std::size_t>(std::min<std::uint64_t>(remaining, 1 << 30)));
        if (sent > 0) {
            remaining -= static_cast<std::uint64_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            co_await socket_.async_wait(tcp::socket::wait_write, asio::use_awaitable);
            continue;
        }
        if (sent < 0) throwWriteFailure(std::error_code(errno, std::system_category()));
        // The file shrank under us: the promised length cannot be kept, so the connection must end.
        closeAfter_ = true;
        co_return;
    }
    // The chunk that carried the file is closed by its trailing CRLF.
    if (chunked_) co_await sendAll("\r\n", true);
}

asio::awaitable<bool> Exchange::finish(int status) {
    commitHead(status);
    // A client told to wait for "100 Continue" that never came may still send its body or give up on it:
    // either way the connection cannot carry another request.
    if (!parser_.is_done() && !continueSent_ && parser_.get().version() >= 11 &&
        boost::beast::iequals(parser_.get()[http::field::expect], "100-continue"))
        closeAfter_ = true;
    // A large unread body is not drained but cut off with the connection: say so in the reply.
    if (!parser_.is_done() &&
        (parser_.chunked() || parser_.content_length_remaining().value_or(0) > kDrainLimit))
        closeAfter_ = true;
    // If nothing was flushed yet, the whole reply goes out now with its exact length; after
    // chunked output the zero-size last chunk ends the body.
    if (!headFlushed_) {
        co_await flushHeld(true);
    } else if (chunked_) {
        co_await sendAll("0\r\n\r\n", false);
    }
    // A body that differs from the declared Content-Length leaves the peer unable to find the next
    // reply, so the connection closes.
    if (declaredLength_ && !isHead() && bodyAllowed(sentStatus_) && bodyBytes_ != *declaredLength_)
        closeAfter_ = true;
    co_return !closeAfter_;
}

asio::awaitable<void> Exchange::sendAll(std::string_view bytes, bool more) {
    // MSG_NOSIGNAL makes a closed peer show as EPIPE rather than raise SIGPIPE.
    const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    // send may take only part of the bytes; the rest is sent again, after waiting for writability
    // when the socket buffer is full.
    while (!bytes.empty()) {
        ssize_t sent = ::send(socket_.native_handle(), bytes.data(), bytes.size(), flags);
        if (sent >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            co_await socket_.async_wait(tcp::socket::wait_write, asio::use_awaitable);
            continue;
        }
        throwWriteFailure(std::error_code(errno, std::system_category()));
    }
}

void Exchange::throwWriteFailure(const std::error_code& ec) {
    closeAfter_ = true;
    std::string text = "write tcp ";
    boost::system::error_code ignored;
    auto local = socket_.local_endpoint(ignored);
    // A reset connection has no peer any more: name the one it had.
    auto remote = peer_ ? *peer_ : socket_.remote_endpoint(ignored);
    text += endpointText(local) + "->" + endpointText(remote) + ": write: " + describeErrno(ec.value());
    // Only EPIPE and ECONNRESET count as the peer being gone; any other error throws a plain
    // runtime_error.
    if (ec.value() == EPIPE || ec.value() == ECONNRESET) throw BrokenConnection(ec, text);
    throw std::runtime_error(text);
}

}  // namespace kestrum::frame
