#include "frame/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>

#include "frame/byte_ranges.hpp"
#include "frame/http_date.hpp"
#include "frame/mime.hpp"
#include "frame/sniff.hpp"
#include "frame/unique_fd.hpp"

namespace kestrum::frame {
namespace {

constexpr std::string_view kNotFoundText = "404 page not found\n";
constexpr std::string_view kForbiddenText = "403 Forbidden\n";
constexpr std::string_view kInternalErrorText = "500 Internal Server Error\n";
constexpr std::string_view kCannotSeekText = "seeker can't seek\n";
constexpr std::string_view kInvalidRangeText = "invalid range\n";
constexpr std::string_view kNoOverlapText = "invalid range: failed to overlap\n";
constexpr std::string_view kHiddenListing = "<pre>\n</pre>\n";
constexpr std::string_view kIndexPage = "index.html";

// Non-blocking so that a FIFO under the root cannot stall the thread at open.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

struct DownloadRoot {
    std::string urlPrefix;
    std::string directory;  // without a final slash
};

struct Decimal {
    char digits[24];
    std::size_t length;
    explicit Decimal(std::uint64_t value) {
        length = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits);
    }
    std::string_view view() const { return {digits, length}; }
};

std::string_view trimBlanks(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// One entity tag, "..." or W/"...", at the front of s; empty when s does not begin with one.
std::string_view scanEntityTag(std::string_view s, std::string_view& rest) {
    s = trimBlanks(s);
    std::size_t start = s.starts_with("W/") ? 2 : 0;
    if (s.size() - start < 2 || s[start] != '"') return {};
    for (std::size_t i = start + 1; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') {
            rest = s.substr(i + 1);
            return s.substr(0, i + 1);
        }
        if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
    }
    return {};
}

// We send no entity tags, so a list matches only through "*"; the scan stops at the first malformed tag.
bool entityTagListHasStar(std::string_view list) {
    while (true) {
        list = trimBlanks(list);
        if (list.empty()) return false;
        if (list.front() == ',') {
            list.remove_prefix(1);
            continue;
        }
        if (list.front() == '*') return true;
        std::string_view rest;
        if (scanEntityTag(list, rest).empty()) return false;
        list = rest;
    }
}

// The epoch (and the zero time of other systems) stands for "no time known".
bool isUnknownTime(const struct timespec& t) {
    return t.tv_nsec == 0 && (t.tv_sec == 0 || t.tv_sec == -62135596800);
}

// The type of the file's first bytes; nullopt when the file cannot be read at an offset (a pipe).
// pread leaves the file offset alone, so nothing has to be rewound after sniffing.
std::optional<std::string_view> sniffFile(int fd) {
    char head[kSniffLength];
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    if (got < 0 && errno == ESPIPE) return std::nullopt;
    return sniffContentType(std::string_view(head, got > 0 ? static_cast<std::size_t>(got) : 0));
}

enum class Precondition { none, passes, fails };

Precondition checkIfMatch(const Context& ctx, const struct timespec& modified) {
    if (auto value = ctx.header("If-Match"); !value.empty())
        return entityTagListHasStar(value) ? Precondition::passes : Precondition::fails;
    const auto value = ctx.header("If-Unmodified-Since");
    if (value.empty() || isUnknownTime(modified)) return Precondition::none;
    const auto since = parseHttpDate(value);
    if (!since) return Precondition::none;
    return modified.tv_sec <= *since ? Precondition::passes : Precondition::fails;
}

bool modifiedSince(const Context& ctx, const struct timespec& modified) {
    const auto value = ctx.header("If-Modified-Since");
    if (value.empty() || isUnknownTime(modified)) return true;
    const auto since = parseHttpDate(value);
    return !since || modified.tv_sec > *since;
}

// If-Range can only hold our Last-Modified to keep the Range: we have no entity tags to match.
bool rangeStillApplies(const Context& ctx, const struct timespec& modified) {
    const auto value = ctx.header("If-Range");
    if (value.empty()) return true;
    std::string_view rest;
    if (!scanEntityTag(value, rest).empty()) return false;
    const auto date = parseHttpDate(value);
    return date && *date == modified.tv_sec;
}

void setLastModified(Context& ctx, const struct timespec& modified) {
    if (isUnknownTime(modified)) return;
    char text[64];
    ctx.setHeader("Last-Modified", std::string_view(text, formatHttpDate(modified.tv_sec, text)));
}

asio::awaitable<void> replyTextError(Context& ctx, int status, std::string_view text) {
    ctx.setHeader("Content-Type", "text/plain; charset=utf-8");
    ctx.setHeader("X-Content-Type-Options", "nosniff");
    ctx.setHeader("Content-Length", Decimal(text.size()).view());
    ctx.setStatus(status);
    co_await ctx.write(text);
}

asio::awaitable<void> replyOpenError(Context& ctx, int error) {
    if (error == ENOENT || error == ENOTDIR) co_return co_await replyTextError(ctx, 404, kNotFoundText);
    if (error == EACCES || error == EPERM) co_return co_await replyTextError(ctx, 403, kForbiddenText);
    co_await replyTextError(ctx, 500, kInternalErrorText);
}

void replyNotModified(Context& ctx) {
    ctx.removeHeader("Content-Type");
    ctx.removeHeader("Content-Length");
    ctx.setStatus(304);
}

// A relative Location, so it stays right behind any prefix a proxy strips.
void replyLocalRedirect(Context& ctx, std::string target) {
    if (const auto query = ctx.rawQuery(); !query.empty()) {
        target += '?';
        target += query;
    }
    ctx.setHeader("Location", target);
    ctx.setStatus(301);
}

std::string randomBoundary() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string boundary;
    boundary.reserve(60);
    for (int i = 0; i < 30; i += 6) {
        std::uint64_t bits = generator();
        for (int k = 0; k < 6; ++k, bits >>= 8) {
            boundary.push_back(kHex[(bits >> 4) & 15]);
            boundary.push_back(kHex[bits & 15]);
        }
    }
    return boundary;
}

std::string partHead(bool first, std::string_view boundary, const ByteRange& range, std::uint64_t size,
                     std::string_view type) {
    std::string head = first ? "--" : "\r\n--";
    head.append(boundary).append("\r\nContent-Range: ").append(contentRange(range, size));
    head.append("\r\nContent-Type: ").append(type).append("\r\n\r\n");
    return head;
}

// Several ranges: a multipart/byteranges body, produced part by part while it is sent.
asio::awaitable<void> serveRanges(Context& ctx, int fd, const std::vector<ByteRange>& ranges,
                                  std::uint64_t size, std::string_view type) {
    const std::string boundary = randomBoundary();
    const std::string closing = "\r\n--" + boundary + "--\r\n";
    std::vector<std::string> heads;
    heads.reserve(ranges.size());
    std::uint64_t length = closing.size();
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        heads.push_back(partHead(i == 0, boundary, ranges[i], size, type));
        length += heads.back().size() + ranges[i].length;
    }
    ctx.setHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
    ctx.setHeader("Accept-Ranges", "bytes");
    ctx.setHeader("Content-Length", Decimal(length).view());
    ctx.setStatus(206);
    if (ctx.method() == "HEAD") co_return;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        co_await ctx.write(heads[i]);
        if (ranges[i].length > 0) co_await ctx.sendFile(fd, ranges[i].start, ranges[i].length);
    }
    co_await ctx.write(closing);
}

// A file's content: Last-Modified, preconditions, type, ranges, then the bytes.
asio::awaitable<void> serveContent(Context& ctx, int fd, const struct stat& info, std::string_view name) {
    setLastModified(ctx, info.st_mtim);

    const Precondition match = checkIfMatch(ctx, info.st_mtim);
    if (match == Precondition::fails) {
        ctx.setStatus(412);
        co_return;
    }
    if (auto noneMatch = ctx.header("If-None-Match"); !noneMatch.empty()) {
        if (entityTagListHasStar(noneMatch)) co_return replyNotModified(ctx);
    } else if (!modifiedSince(ctx, info.st_mtim)) {
        co_return replyNotModified(ctx);
    }
    std::string_view rangeHeader = ctx.header("Range");
    if (!rangeHeader.empty() && !rangeStillApplies(ctx, info.st_mtim)) rangeHeader = {};

    std::string_view type = typeByExtension(name);
    if (type.empty()) {
        const auto sniffed = sniffFile(fd);
        if (!sniffed) co_return co_await replyTextError(ctx, 500, kCannotSeekText);
        type = *sniffed;
    }
    ctx.setHeader("Content-Type", type);

    const auto size = static_cast<std::uint64_t>(info.st_size > 0 ? info.st_size : 0);
    const RangeRequest request = parseRange(rangeHeader, size);
    ByteRange send{0, size};
    int status = 200;
    switch (request.outcome) {
        case RangeRequest::Outcome::invalid:
            co_return co_await replyTextError(ctx, 416, kInvalidRangeText);
        case RangeRequest::Outcome::noOverlap:
            ctx.setHeader("Content-Range", "bytes */" + std::string(Decimal(size).view()));
            co_return co_await replyTextError(ctx, 416, kNoOverlapText);
        case RangeRequest::Outcome::wholeFile:
            break;
        case RangeRequest::Outcome::partial:
            if (request.ranges.size() > 1)
                co_return co_await serveRanges(ctx, fd, request.ranges, size, type);
            send = request.ranges.front();
            status = 206;
            ctx.setHeader("Content-Range", contentRange(send, size));
            break;
    }
    ctx.setHeader("Accept-Ranges", "bytes");
    ctx.setHeader("Content-Length", Decimal(send.length).view());
    ctx.setStatus(status);
    if (ctx.method() == "HEAD" || send.length == 0) co_return;
    co_await ctx.sendFile(fd, send.start, send.length);
}

// The file server proper, for the served path with the URL prefix removed; the entry is open already.
asio::awaitable<void> serveEntry(Context& ctx, std::string_view servedPath, UniqueFd entry,
                                 std::string_view name) {
    std::string served;
    if (!servedPath.starts_with('/')) {
        served = "/" + std::string(servedPath);
        servedPath = served;
    }
    if (servedPath.ends_with("/index.html")) co_return replyLocalRedirect(ctx, "./");

    struct stat info {};
    if (::fstat(entry.get(), &info) != 0) co_return co_await replyOpenError(ctx, errno);

    bool isDirectory = S_ISDIR(info.st_mode);
    if (isDirectory && !servedPath.ends_with('/'))
        co_return replyLocalRedirect(ctx, std::string(lastPathElement(servedPath)) + "/");
    if (!isDirectory && servedPath.ends_with('/')) {
        std::string_view base = lastPathElement(servedPath);
        if (base == "/" || base == ".") base = {};
        co_return replyLocalRedirect(ctx, "../" + std::string(base));
    }

    if (isDirectory) {
        UniqueFd index(::openat(entry.get(), kIndexPage.data(), kOpenFlags));
        struct stat indexInfo {};
        if (index && ::fstat(index.get(), &indexInfo) == 0) {
            entry = std::move(index);
            info = indexInfo;
            name = kIndexPage;
            isDirectory = S_ISDIR(info.st_mode);
        }
    }
    if (isDirectory) {
        if (!modifiedSince(ctx, info.st_mtim)) co_return replyNotModified(ctx);
        setLastModified(ctx, info.st_mtim);
        // Directories are never listed; the pending 404 goes out with an empty listing.
        ctx.setHeader("Content-Type", "text/html; charset=utf-8");
        ctx.setHeader("Content-Length", Decimal(kHiddenListing.size()).view());
        co_return co_await ctx.write(kHiddenListing);
    }
    co_await serveContent(ctx, entry.get(), info, name);
}

asio::awaitable<void> serveDownload(const DownloadRoot& root, Context& ctx) {
    ctx.setStatus(404);
    const std::string_view filepath = ctx.param();
    // Anything that cannot be opened ends with an empty 404.
    std::string fullPath;
    fullPath.reserve(root.directory.size() + filepath.size() + 2);
    fullPath = root.directory;
    appendCleanServedPath(fullPath, filepath);
    // A NUL would cut the name short for the system; cleaning may have dropped the element that held one.
    if (fullPath.find('\0') != std::string::npos) co_return;
    // The root itself is opened by its own name, so "uploads" is "uploads" and not "uploads/".
    if (fullPath.size() == root.directory.size() + 1) fullPath.pop_back();
    UniqueFd entry(::open(fullPath.c_str(), kOpenFlags));
    if (!entry) co_return;

    const std::string_view prefix = root.urlPrefix;
    const std::string_view path = ctx.path();
    // The raw path only differs in form from the decoded one; an escaped prefix cannot be removed from it.
    if (!path.starts_with(prefix) || !ctx.rawPath().starts_with(prefix))
        co_return co_await replyTextError(ctx, 404, kNotFoundText);

    const std::string_view name = lastPathElement(fullPath);
    // The same descriptor serves the file: the entry the check opened is the entry that is sent.
    co_await serveEntry(ctx, path.substr(prefix.size()), std::move(entry), name);
}

}  // namespace

void appendCleanServedPath(std::string& out, std::string_view path) {
    const std::size_t root = out.size();
    out.push_back('/');
    std::size_t r = 0;
    const std::size_t n = path.size();
    while (r < n) {
        if (path[r] == '/') {
            ++r;
        } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
            ++r;
        } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
            r += 2;
            const auto slash = out.rfind('/');
            out.resize(slash > root ? slash : root + 1);
        } else {
            if (out.size() != root + 1) out.push_back('/');
            while (r < n && path[r] != '/') out.push_back(path[r++]);
        }
    }
}

std::string cleanServedPath(std::string_view path) {
    std::string out;
    out.reserve(path.size() + 1);
    appendCleanServedPath(out, path);
    return out;
}

std::string_view lastPathElement(std::string_view path) {
    if (path.empty()) return ".";
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (const auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    if (path.empty()) return "/";
    return path;
}

Handler makeDownloadHandler(std::string urlPrefix, std::string directory) {
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    if (directory.empty()) directory = ".";
    auto root =
        std::make_shared<const DownloadRoot>(DownloadRoot{std::move(urlPrefix), std::move(directory)});
    // Not a coroutine itself: the coroutine gets the root by reference, kept alive by the route table.
    return [root](Context& ctx) { return serveDownload(*root, ctx); };
}

}  // namespace kestrum::frame
