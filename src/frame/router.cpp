/*
 * Maps a method and path to a handler chain and runs that chain on a request context. Each route's
 * chain is the global stages followed by its own handler, so dispatch only has to install the
 * chain and call next. An unmatched request first tries a redirect to the same path with its
 * trailing slash toggled. Failing that, it gets a 404 that still runs the global stages. The
 * helpers percent-escape, HTML-escape and lexically clean paths for the redirect location.
 */
#include "frame/router.hpp"

#include <cstdio>

#include "frame/debug.hpp"
#include "frame/exchange.hpp"
#include "frame/static_files.hpp"

namespace kestrum::frame {

namespace {

// Bytes that may stand unescaped in a URL path.
bool keptInPath(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-':
        case '_':
        case '.':
        case '~':
        case '$':
        case '&':
        case '+':
        case ',':
        case '/':
        case ':':
        case ';':
        case '=':
        case '@':
            return true;
        default:
            return false;
    }
}

// Each byte outside keptInPath becomes %XX in upper-case hex: a space gives %20 and the two bytes
// of é give %C3%A9. '%' itself is escaped too, so text that is already escaped gets escaped again.
std::string escapeUrlPath(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(path.size());
    for (unsigned char c : path) {
        if (keptInPath(c)) {
            escaped.push_back(static_cast<char>(c));
        } else {
            escaped.push_back('%');
            escaped.push_back(hex[c >> 4]);
            escaped.push_back(hex[c & 15]);
        }
    }
    return escaped;
}

// Escapes the five HTML-special characters, so the location cannot end the double-quoted href
// attribute or open a tag.
std::string escapeHtml(std::string_view text) {
    std::string escaped;
    for (char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&#34;";
                break;
            case '\'':
                escaped += "&#39;";
                break;
            default:
                escaped.push_back(c);
        }
    }
    return escaped;
}

// Lexical cleaning of a rooted or relative path: "." for an empty result.
std::string cleanPath(std::string_view path) {
    // "/a/./b/../c/" gives "/a/c". "/../a" gives "/a", since a rooted path cannot climb above /.
    // "../x/../.." gives "../..".
    if (path.empty()) return ".";
    bool rooted = path.front() == '/';
    std::vector<std::string_view> kept;
    std::size_t start = 0;
    int climbs = 0;  // leading ".." of a relative path
    // The <= bound lets the loop visit the final element after the last slash, even when that
    // element is empty.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view element = path.substr(start, end - start);
        if (element.empty() || element == ".") {
        } else if (element == "..") {
            if (!kept.empty()) {
                kept.pop_back();
            } else if (!rooted) {
                ++climbs;
            }
        } else {
            kept.push_back(element);
        }
        start = end + 1;
    }
    std::string cleaned = rooted ? "/" : "";
    // The climbs become ".." elements joined by slashes.
    for (int i = 0; i < climbs; ++i) cleaned += cleaned.empty() || cleaned.back() == '/' ? ".." : "/..";
    for (auto element : kept) {
        if (!cleaned.empty() && cleaned.back() != '/') cleaned.push_back('/');
        cleaned.append(element);
    }
    // A relative path that cancels out, such as "a/..", becomes ".".
    return cleaned.empty() ? "." : cleaned;
}

// Lexical cleaning that keeps a final "/", as redirect locations are cleaned.
std::string cleanUrlPath(std::string_view path) {
    std::string cleaned = cleanPath(path);
    // The trailing slash is put back unless the cleaned path is the root, so "/a//b/" gives
    // "/a/b/".
    if (path.size() > 1 && path.back() == '/' && cleaned != "/") cleaned.push_back('/');
    return cleaned;
}

}  // namespace

Router::Router(std::vector<Handler> globalStages) : globalStages_(std::move(globalStages)) {}

void Router::add(std::string method, std::string path, Handler operation, std::string operationName) {
    // The chain starts as a copy of the global stages, so the operation runs after them; routes
    // added here are never catch-all.
    Route route{std::move(method), std::move(path), false, globalStages_};
    route.chain.push_back(std::move(operation));
    std::string pattern = route.catchAll ? route.path + "/*filepath" : route.path;
    char line[512];
    std::snprintf(line, sizeof line, "%-6s %-25s --> %s (%zu handlers)", route.method.c_str(),
                  pattern.c_str(), operationName.c_str(), route.chain.size());
    // Each registration passes one route-table line to debugLine; anything past the 511 bytes the
    // buffer holds is cut off.
    debugLine(line);
    routes_.push_back(std::move(route));
}

void Router::addDownload(const std::string& urlPrefix, const std::string& directory) {
    Handler download = makeDownloadHandler(urlPrefix, directory);
    // Two routes, GET and HEAD, each get a copy of the one download handler and match any path
    // below urlPrefix.
    for (const char* method : {"GET", "HEAD"}) {
        Route route{method, urlPrefix, true, globalStages_};
        route.chain.push_back(download);
        char line[512];
        std::snprintf(line, sizeof line, "%-6s %-25s --> %s (%zu handlers)", method,
                      (urlPrefix + "/*filepath").c_str(), "kestrum::frame::download", route.chain.size());
        debugLine(line);
        routes_.push_back(std::move(route));
    }
}

const Router::Route* Router::match(std::string_view method, std::string_view path) const {
    // Linear scan in registration order; the first route with an exact, case-sensitive method
    // match and a matching path wins.
    for (const Route& route : routes_) {
        if (route.method != method) continue;
        if (route.catchAll) {
            // A catch-all matches only below its prefix: for "/files", "/files/a" matches but
            // "/files" and "/filesx" do not.
            if (path.size() > route.path.size() && path.starts_with(route.path) &&
                path[route.path.size()] == '/')
                return &route;
        } else if (route.path == path) {
            return &route;
        }
    }
    return nullptr;
}

asio::awaitable<void> Router::dispatch(Context& ctx) const {
    std::string_view path = ctx.path();
    if (const Route* route = match(ctx.method(), path)) {
        // The parameter keeps its leading slash: "/files/a/b.txt" gives "/a/b.txt".
        if (route->catchAll) ctx.setParam(path.substr(route->path.size()));
        ctx.setChain(route->chain);
        co_await ctx.next();
        co_return;
    }
    // Toggling the slash of "/" would leave an empty path, so the root is never redirected.
    if (path != "/") {
        const bool redirected = co_await redirectTrailingSlash(ctx);
        if (redirected) co_return;
    }
    co_await notFound(ctx);
}

asio::awaitable<bool> Router::redirectTrailingSlash(Context& ctx) const {
    std::string_view path = ctx.path();
    // "/users/" is tried as "/users" and "/users" as "/users/", under the same method.
    std::string toggled(path);
    if (toggled.ends_with('/'))
        toggled.pop_back();
    else
        toggled.push_back('/');
    if (!match(ctx.method(), toggled)) co_return false;

    std::string newPath(path);
    // An absent X-Forwarded-Prefix cleans to "." and is ignored. A present one is cleaned and put
    // in front: prefix "/api" and path "/users/" give "/api//users/", then "/api/users" after
    // toggling and cleaning.
    if (std::string prefix = cleanPath(ctx.header("X-Forwarded-Prefix")); prefix != ".")
        newPath = prefix + "/" + newPath;
    if (newPath.ends_with('/'))
        newPath.pop_back();
    else
        newPath.push_back('/');

    // 301 for GET; any other method gets 307, which tells the client to repeat the request with
    // the same method and body.
    int status = ctx.method() == "GET" ? 301 : 307;
    std::string location = cleanUrlPath(escapeUrlPath(newPath));
    // The raw query is appended after cleaning and without escaping, so cleaning never touches it.
    if (!ctx.rawQuery().empty()) location.append("?").append(ctx.rawQuery());
    debugLine("redirecting request " + std::to_string(status) + ": " + newPath + " --> " + location);

    ctx.setStatus(status);
    ctx.setHeader("Location", location);
    if (ctx.method() == "GET" || ctx.method() == "HEAD")
        ctx.setHeader("Content-Type", "text/html; charset=utf-8");
    // Only GET gets a body; HEAD gets the Content-Type but only the head, and other methods get
    // only the head.
    if (ctx.method() == "GET") {
        co_await ctx.write("<a href=\"" + escapeHtml(location) + "\">Moved Permanently</a>.\n\n");
    } else {
        co_await ctx.sendHead();
    }
    co_return true;
}

asio::awaitable<void> Router::notFound(Context& ctx) const {
    ctx.setStatus(404);
    // Only the global stages run, with 404 already set, so logging and recovery still see the
    // request; a stage may send its own response or change the status.
    ctx.setChain(globalStages_);
    co_await ctx.next();
    if (ctx.headSent()) co_return;
    // A stage changed the status, so the head is sent with no body.
    if (ctx.status() != 404) {
        co_await ctx.sendHead();
        co_return;
    }
    ctx.setHeader("Content-Type", "text/plain");
    try {
        co_await ctx.write(kNotFoundBody);
    } catch (const std::exception& failure) {
        debugLine(std::string("cannot write message to writer during serve error: ") + failure.what());
    }
}

}  // namespace kestrum::frame
