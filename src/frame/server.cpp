/*
 * Runs the HTTP/1.1 server. serve builds one single-threaded event loop per hardware thread, opens
 * the listening socket on the first, hands each loop its own acceptor on a duplicate of that
 * descriptor, and runs acceptLoop on each. Every accepted socket gets a detached serveConnection
 * coroutine on the accepting loop, which parses requests one after another in serveRequests, sends
 * the server's own error replies or passes the request to the Router, and then decides between a
 * plain close and closeGracefully. Serving is the only state the loops share: the first fatal
 * failure text is kept, and that failure stops every loop so serve can return it.
 */
#include "frame/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/beast/http/read.hpp>

#include "frame/debug.hpp"
#include "frame/exchange.hpp"
#include "frame/http_date.hpp"
#include "frame/log.hpp"
#include "frame/system_error_text.hpp"

namespace kestrum::frame {

namespace {

// Upper bound on a request's whole head in bytes, applied both as the parser's header limit and to
// the byte count that async_read_header reports.
constexpr std::uint32_t kHeadLimit = 1048576 + 4096;
// An emptied input buffer whose capacity is above this is shrunk between requests.
constexpr std::size_t kIdleInputCapacity = 16 * 1024;

// Logged once for each request whose raw query contains ';', after its reply, whatever the route
// did.
constexpr std::string_view kSemicolonWarning =
    "the query of a request holds a \";\", which is no longer accepted as a separator in query strings; "
    "parts of the query may be dropped when it is parsed";

// The server's own short replies; the connection closes after them.
std::string ownReply(std::string_view statusLine, std::string_view body) {
    // Example: ownReply("400 Bad Request", "400 Bad Request") gives Content-Length: 15, because
    // the body is 15 bytes.
    std::string reply = "HTTP/1.1 ";
    reply.append(statusLine).append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n");
    reply.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n").append(body);
    return reply;
}

// Write errors are dropped, because every caller ends the connection after these replies anyway.
asio::awaitable<void> sendRaw(tcp::socket& socket, std::string_view bytes) {
    boost::system::error_code ignored;
    co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ignored));
}

// rawPath and rawQuery keep the bytes as received; path is rawPath after decodePath.
struct Target {
    std::string rawPath, path, rawQuery;
};

// Origin form "/p?q" or absolute form "http://host/p?q"; nullopt for anything else or a bad escape.
std::optional<Target> parseTarget(std::string_view target) {
    if (!target.starts_with('/')) {
        auto scheme = target.find("://");
        if (scheme == std::string_view::npos) return std::nullopt;
        auto slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    Target parsed;
    // Only the first '?' splits, so a later '?' stays in the query. Without a '?', rawQuery stays
    // empty, the same as for "/p?".
    auto question = target.find('?');
    parsed.rawPath = std::string(target.substr(0, question));
    if (question != std::string_view::npos) parsed.rawQuery = std::string(target.substr(question + 1));
    // A failed decode rejects the whole target, and serveRequests then answers 400.
    auto decoded = decodePath(parsed.rawPath);
    if (!decoded) return std::nullopt;
    parsed.path = std::move(*decoded);
    return parsed;
}

// Accepts one coding only, "chunked" in any letter case with surrounding spaces or tabs allowed; a
// list such as "gzip, chunked" fails and gets a 501.
bool onlyChunked(std::string_view transferEncoding) {
    while (!transferEncoding.empty() && (transferEncoding.front() == ' ' || transferEncoding.front() == '\t'))
        transferEncoding.remove_prefix(1);
    while (!transferEncoding.empty() && (transferEncoding.back() == ' ' || transferEncoding.back() == '\t'))
        transferEncoding.remove_suffix(1);
    return boost::beast::iequals(transferEncoding, "chunked");
}

// Reads and discards the rest of the request body so that the next head starts where this body
// ends. It returns false on a read error, or when more than kDrainLimit bytes went by without
// reaching the end; the caller then closes with lingering.
asio::awaitable<bool> drainBody(Exchange& exchange) {
    // One buffer per thread, shared by every connection on that thread; its contents are never
    // read.
    static thread_local std::vector<char> scratch(64 * 1024);
    std::size_t drained = 0;
    while (!exchange.bodyDone() && drained <= kDrainLimit) {
        std::error_code ec;
        std::size_t got = co_await exchange.readBody(scratch.data(), scratch.size(), ec);
        if (ec) co_return false;
        drained += got;
    }
    co_return exchange.bodyDone();
}

// Ends a connection without losing the reply: closing with unread request bytes would make the kernel
// send a reset, which can destroy the reply before the client reads it. So stop sending, then read and
// discard what still comes, for a bounded time and amount, before the socket closes.
asio::awaitable<void> closeGracefully(tcp::socket& socket) {
    // With the 2-second timer, this bounds how much and how long a closing connection keeps
    // reading.
    constexpr std::size_t kLingerBytes = 64 * 1024 * 1024;
    boost::system::error_code ec;
    // Sending FIN first lets the client see the end of the reply while the loop below keeps
    // reading.
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    asio::steady_timer deadline(socket.get_executor(), std::chrono::seconds(2));
    auto finished = std::make_shared<bool>(false);  // the socket may be gone when the timer's turn comes
    // When it expires, the timer cancels the pending read, which ends the loop with an error. If
    // the loop ended first, finished is set and deadline.cancel() makes the handler run with an
    // error, so it does nothing.
    deadline.async_wait([&socket, finished](boost::system::error_code waitError) {
        boost::system::error_code ignored;
        if (!waitError && !*finished) socket.cancel(ignored);
    });
    static thread_local std::vector<char> sink(64 * 1024);
    // The loop ends on EOF, on any read error including the timer's cancel, or after kLingerBytes.
    for (std::size_t discarded = 0; discarded < kLingerBytes;) {
        std::size_t got = co_await socket.async_read_some(asio::buffer(sink),
                                                          asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        discarded += got;
    }
    *finished = true;
    deadline.cancel();
}

// Serves the connection's requests one after another; true when it ends while the client may still be
// sending, so the close must not discard unread bytes with a reset.
asio::awaitable<bool> serveRequests(tcp::socket& socket, const Router& router) {
    // Failing to set these socket options is not fatal; the shared error code is simply
    // overwritten.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.native_non_blocking(true, ignored);  // replies are written with direct send/sendfile calls
    std::optional<tcp::endpoint> peer;
    // peer stays empty when the remote address cannot be read, for example when the client has
    // already gone.
    if (auto endpoint = socket.remote_endpoint(ignored); !ignored) peer = endpoint;
    // The buffer outlives each request: bytes read past one head, whether body bytes or pipelined
    // requests, stay here for the next parser.
    boost::beast::flat_buffer input;
    for (;;) {
        // A new parser for each request, since each parser handles one message.
        RequestParser parser;
        parser.header_limit(kHeadLimit);
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // the frame sets no body limit
        boost::system::error_code ec;
        std::size_t headSize = co_await http::async_read_header(
            socket, input, parser, asio::redirect_error(asio::use_awaitable, ec));
        // The parser bounds the request line and the header lines each on its own; the limit is for both.
        if (ec == http::error::header_limit || (!ec && headSize > kHeadLimit)) {
            // Each of the server's own error replies ends the connection with true, so the close
            // lingers over request bytes that may still be arriving.
            co_await sendRaw(socket, ownReply("431 Request Header Fields Too Large",
                                              "431 Request Header Fields Too Large"));
            co_return true;
        }
        // The client went away or the read was cancelled, so the connection closes with no reply
        // and no lingering.
        if (ec == asio::error::eof || ec == http::error::end_of_stream ||
            ec == http::error::partial_message || ec == asio::error::connection_reset ||
            ec == asio::error::operation_aborted) {
            co_return false;
        }
        if (ec) {
            co_await sendRaw(socket, ownReply("400 Bad Request", "400 Bad Request"));
            co_return true;
        }
        auto& request = parser.get();
        // Beast encodes the version as major*10+minor, so only HTTP/1.0 and HTTP/1.1 pass.
        if (request.version() != 10 && request.version() != 11) {
            co_await sendRaw(socket,
                             ownReply("505 HTTP Version Not Supported", "505 HTTP Version Not Supported"));
            co_return true;
        }
        // An HTTP/1.1 request needs exactly one Host field, so none and duplicates both get 400;
        // HTTP/1.0 requests are not checked.
        if (request.version() == 11 && request.count(http::field::host) != 1) {
            co_await sendRaw(socket,
                             ownReply("400 Bad Request", "400 Bad Request: missing required Host header"));
            co_return true;
        }
        // More than one Transfer-Encoding field, or a single one that is not just chunked, gets
        // 501.
        if (request.count(http::field::transfer_encoding) > 0 &&
            (request.count(http::field::transfer_encoding) > 1 ||
             !onlyChunked(request[http::field::transfer_encoding]))) {
            co_await sendRaw(socket, ownReply("501 Not Implemented", "Unsupported transfer encoding"));
            co_return true;
        }
        std::string_view target = request.target();
        // The server-wide "OPTIONS *" is answered here, without the router or its global stages.
        if (target == "*" && request.method_string() == "OPTIONS") {
            // Keep-alive also needs the message fully parsed; otherwise unread body bytes would be
            // read as the next request's head.
            bool keep = request.keep_alive() && parser.is_done();
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: ";
            reply.append(httpDateNow()).append(keep ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
            co_await sendRaw(socket, reply);
            // Lingers when buffered bytes remain or the body was not fully read.
            if (!keep) co_return input.size() > 0 || !parser.is_done();
            continue;
        }
        auto parsedTarget = parseTarget(target);
        if (!parsedTarget) {
            co_await sendRaw(socket, ownReply("400 Bad Request", "400 Bad Request"));
            co_return true;
        }

        // Built from the connection's socket, peer, input buffer and parser and this request's
        // target parts, for this one request only.
        Exchange exchange(socket, peer, input, parser, std::move(parsedTarget->rawPath),
                          std::move(parsedTarget->path), std::move(parsedTarget->rawQuery));
        // The client asked to close (for example "Connection: close", or HTTP/1.0 without
        // keep-alive).
        if (!request.keep_alive()) exchange.setCloseAfter();
        bool keep = false;
        try {
            Context ctx(exchange);
            co_await router.dispatch(ctx);
            // finish's answer decides whether this connection may carry another request.
            keep = co_await exchange.finish(ctx.status());
        } catch (const std::exception&) {
            keep = false;  // the reply could not be completed; its connection cannot carry another
        }
        if (exchange.rawQuery().find(';') != std::string_view::npos) logLine(kSemicolonWarning);
        // Same rule as for OPTIONS: buffered or unread bytes mean the client may still be sending,
        // so the close lingers.
        if (!keep) co_return input.size() > 0 || !exchange.bodyDone();
        // A kept-alive connection with body bytes left drains them before the next head; if
        // draining fails, it closes with lingering.
        if (!exchange.bodyDone()) {
            const bool drained = co_await drainBody(exchange);
            if (!drained) co_return true;
        }
        // A large body grew the connection's buffer; an idle connection keeps only a small one.
        if (input.size() == 0 && input.capacity() > kIdleInputCapacity) input.shrink_to_fit();
    }
}

// Takes the socket by value, so the coroutine owns it for the connection's lifetime; the router
// must outlive every connection.
asio::awaitable<void> serveConnection(tcp::socket socket, const Router& router) {
    // A co_await is never written inside a condition: g++ 12 can miscompile it.
    const bool linger = co_await serveRequests(socket, router);
    if (linger) co_await closeGracefully(socket);
}

// Errors listed here count as passing: acceptLoop logs them and retries after a backoff. Any other
// error ends serving.
bool passingAcceptError(const boost::system::error_code& ec) {
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
        case EINTR:
        case EAGAIN:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

// Formats the retry delay, for example "40ms"; the backoff tops out at 1000 ms, which is shown as
// "1s".
std::string durationText(std::chrono::milliseconds delay) {
    if (delay >= std::chrono::seconds(1)) return "1s";
    return std::to_string(delay.count()) + "ms";
}

// Shared by every thread's accept loop. contexts is filled in serve before any loop runs and is
// not resized later, so fail can walk it without the lock.
struct Serving {
    std::mutex mutex;
    std::string failure;
    std::vector<std::unique_ptr<asio::io_context>> contexts;

    // Only the first failure text is kept; later calls still stop every loop.
    void fail(std::string text) {
        {
            std::lock_guard lock(mutex);
            if (failure.empty()) failure = std::move(text);
        }
        for (auto& context : contexts) context->stop();
    }
};

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, const Router& router, Serving& serving,
                                 std::string listenText) {
    auto executor = co_await asio::this_coro::executor;
    // Retry delay: reset to zero after each successful accept, then 5, 10, 20, 40 ms and so on on
    // passing errors, capped at 1000 ms.
    std::chrono::milliseconds delay{0};
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
            delay = std::chrono::milliseconds{0};
            // Each connection runs on the executor that accepted it, so it stays on this thread.
            asio::co_spawn(executor, serveConnection(std::move(socket), router), asio::detached);
            continue;
        }
        // The acceptor was closed or its wait cancelled, so this loop ends without recording a
        // failure.
        if (ec == asio::error::operation_aborted) co_return;
        // A non-passing error records the failure and stops every loop, including the ones on
        // other threads.
        if (!passingAcceptError(ec)) {
            serving.fail("accept tcp " + listenText + ": " + describeErrno(ec.value()));
            co_return;
        }
        delay = delay.count() == 0 ? std::chrono::milliseconds{5}
                                   : std::min(delay * 2, std::chrono::milliseconds{1000});
        logLine("Accept error: accept tcp " + listenText + ": " + describeErrno(ec.value()) +
                "; retrying in " + durationText(delay));
        asio::steady_timer timer(executor, delay);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Runs one event loop. A fault thrown outside every request's recovery (from inside a library's own
// handler) costs only the connection it came from, never the process.
void runLoop(asio::io_context& context) {
    // run returns when the loop is stopped or has no work left. An exception escaping a handler is
    // logged, and run is entered again to carry on with the remaining work.
    for (;;) {
        try {
            context.run();
            return;
        } catch (const std::exception& fault) {
            logLine(std::string("a connection ended on an internal fault: ") + fault.what());
        }
    }
}

struct ListenAddress {
    std::string host;
    std::string port;
};

// Splits "host:port" or "[v6]:port": "[::1]:8080" gives host "::1" and port "8080", ":8080" gives
// an empty host, and "::1:80" fails with too many colons. An empty port such as "h:" passes here
// and is rejected by openListener. failure is set only when this returns nullopt.
std::optional<ListenAddress> splitHostPort(const std::string& address, std::string& failure) {
    auto complain = [&](const char* what) {
        failure = "listen tcp " + address + ": address " + address + ": " + what;
        return std::nullopt;
    };
    ListenAddress parts;
    if (address.starts_with('[')) {
        auto close = address.find(']');
        if (close == std::string::npos) return complain("missing ']' in address");
        if (close + 1 >= address.size() || address[close + 1] != ':')
            return complain("missing port in address");
        parts.host = address.substr(1, close - 1);
        parts.port = address.substr(close + 2);
    } else {
        auto colon = address.rfind(':');
        if (colon == std::string::npos) return complain("missing port in address");
        parts.host = address.substr(0, colon);
        if (parts.host.find(':') != std::string::npos) return complain("too many colons in address");
        parts.port = address.substr(colon + 1);
    }
    return parts;
}

// Opens the listening socket; the failure text is set when it cannot be opened.
std::optional<tcp::acceptor> openListener(asio::io_context& context, const std::string& address,
                                          std::string& failure) {
    auto parts = splitHostPort(address, failure);
    if (!parts) return std::nullopt;
    // The port must be all decimal digits with a value of at most 65535. An empty port, a sign,
    // trailing text or an overflowing value is invalid, while "0" is accepted.
    unsigned port = 0;
    auto [end, error] = std::from_chars(parts->port.data(), parts->port.data() + parts->port.size(), port);
    if (parts->port.empty() || error != std::errc() || end != parts->port.data() + parts->port.size() ||
        port > 65535) {
        failure = "listen tcp " + address + ": address " + parts->port + ": invalid port";
        return std::nullopt;
    }
    std::vector<tcp::endpoint> candidates;
    const std::string& host = parts->host;
    if (host.empty() || host == "0.0.0.0" || host == "::") {
        // A wildcard host listens on every local address: IPv6 and IPv4 on one socket where possible.
        candidates.emplace_back(asio::ip::address_v6::any(), port);
        candidates.emplace_back(asio::ip::address_v4::any(), port);
    } else {
        boost::system::error_code ec;
        auto literal = asio::ip::make_address(host, ec);
        if (!ec) {
            candidates.emplace_back(literal, port);
        } else {
            // A host that is not a literal address is resolved, and IPv4 results are tried before
            // IPv6 ones.
            tcp::resolver resolver(context);
            auto results = resolver.resolve(host, parts->port, ec);
            if (ec) {
                failure = "listen tcp " + address + ": lookup " + host + ": " + ec.message();
                return std::nullopt;
            }
            for (const auto& entry : results)
                if (entry.endpoint().address().is_v4()) candidates.push_back(entry.endpoint());
            for (const auto& entry : results)
                if (entry.endpoint().address().is_v6()) candidates.push_back(entry.endpoint());
        }
    }
    // Candidates are tried in order and the first one that listens is returned. Only the IPv6
    // wildcard may fall through to the next candidate: when opening fails, or when binding fails
    // with EAFNOSUPPORT. Any other failure ends the search with that error text.
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& endpoint = candidates[i];
        bool wildcardV6 = endpoint.address().is_v6() && endpoint.address().is_unspecified();
        tcp::acceptor acceptor(context);
        boost::system::error_code ec;
        acceptor.open(endpoint.protocol(), ec);
        if (ec && wildcardV6) continue;  // no IPv6 here: the IPv4 wildcard follows
        // Clearing v6_only lets the one IPv6 wildcard socket take IPv4 connections as well.
        if (!ec && wildcardV6) acceptor.set_option(asio::ip::v6_only(false), ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) return acceptor;
        failure = "listen tcp " + address + ": bind: " + describeErrno(ec.value());
        if (!wildcardV6 || ec.value() != EAFNOSUPPORT) return std::nullopt;
    }
    // failure can be empty here only when there were no candidates at all, for example when a
    // lookup returned nothing.
    if (failure.empty()) failure = "listen tcp " + address + ": no suitable address found";
    return std::nullopt;
}

}  // namespace

// Blocks on the calling thread until every loop stops, then returns the recorded failure text; the
// text is empty when the loops ended without one.
std::string serve(const std::string& address, const Router& router) {
    debugLine("Listening and serving HTTP on " + address);
    Serving serving;
    // hardware_concurrency can report 0, so at least one loop is made.
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    // A concurrency hint of 1 tells Asio that each context is run by a single thread.
    for (unsigned i = 0; i < threads; ++i) serving.contexts.push_back(std::make_unique<asio::io_context>(1));

    std::string failure;
    // The listener is opened on the first context; its descriptor then moves into that context's
    // acceptor.
    auto listener = openListener(*serving.contexts[0], address, failure);
    if (!listener) return failure;

    // Each thread runs its own event loop with its own acceptor on the one listening socket, so a
    // connection stays on the thread that accepted it.
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    for (unsigned i = 0; i < threads; ++i) {
        auto& context = *serving.contexts[i];
        // Thread 0 takes over the listener's own descriptor, and every other thread gets a dup of
        // it, so all acceptors share one kernel listening socket.
        int fd = i == 0 ? listener->release() : ::dup(acceptors[0]->native_handle());
        auto endpoint = tcp::endpoint(tcp::v6(), 0);
        boost::system::error_code ec;
        auto acceptor = std::make_unique<tcp::acceptor>(context);
        // The address family of the bound socket picks the protocol to assign, since the listener
        // may be IPv4 or IPv6.
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        acceptor->assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
        if (ec) return "listen tcp " + address + ": " + ec.message();
        (void)endpoint;
        acceptors.push_back(std::move(acceptor));
    }
    // Every accept loop is spawned before any thread runs, so no context starts run with no work
    // and returns at once.
    for (unsigned i = 0; i < threads; ++i)
        asio::co_spawn(*serving.contexts[i], acceptLoop(*acceptors[i], router, serving, address),
                       asio::detached);

    std::vector<std::thread> workers;
    // The calling thread runs loop 0 itself, and the workers run loops 1 and up; serving stays
    // alive until all of them are joined.
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&, i] { runLoop(*serving.contexts[i]); });
    runLoop(*serving.contexts[0]);
    for (auto& worker : workers) worker.join();
    // Reads failure under the same mutex that fail uses.
    std::lock_guard lock(serving.mutex);
    return serving.failure;
}

}  // namespace kestrum::frame
