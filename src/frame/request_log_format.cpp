/*
 * Builds the request log line from a RequestLogFields record. The line holds a time stamp, the
 * coloured status, latency, client address, the coloured method and the quoted path, followed by
 * one line per recorded error. Column widths are counted in code points, so multi-byte characters
 * such as the micro sign pad correctly. Latency text is written right to left into a fixed buffer.
 * The client address is either the first item of a believed forwarding header or the peer address
 * rewritten in a normalised text form.
 */
#include "frame/request_log_format.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "frame/quote.hpp"

namespace kestrum::frame {

namespace {

constexpr std::string_view kTag = "[KESTRUM] ";
constexpr std::string_view kReset = "\x1b[0m";

// One colour each for 2xx, 3xx and 4xx; everything else, 1xx and 5xx included, shares the last.
std::string_view statusColour(int status) {
    if (status >= 200 && status < 300) return "\x1b[97;42m";
    if (status >= 300 && status < 400) return "\x1b[90;47m";
    if (status >= 400 && status < 500) return "\x1b[90;43m";
    return "\x1b[97;41m";
}

std::string_view methodColour(std::string_view method) {
    if (method == "GET") return "\x1b[97;44m";
    if (method == "POST") return "\x1b[97;46m";
    if (method == "PUT") return "\x1b[90;43m";
    if (method == "DELETE") return "\x1b[97;41m";
    if (method == "PATCH") return "\x1b[97;42m";
    if (method == "HEAD") return "\x1b[97;45m";
    if (method == "OPTIONS") return "\x1b[90;47m";
    // An unknown method gets the reset sequence, which means no colour.
    return kReset;
}

// Counts code points; each invalid byte counts as one, because decodeRune reports length 1 for it.
std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    while (!text.empty()) {
        text.remove_prefix(decodeRune(text).length);
        ++count;
    }
    return count;
}

// Pads with spaces up to width code points; text that is already as wide or wider is appended
// unchanged, never cut.
void appendPadded(std::string& out, std::string_view text, std::size_t width, bool alignLeft) {
    const std::size_t count = characterCount(text);
    const std::size_t padding = count < width ? width - count : 0;
    if (!alignLeft) out.append(padding, ' ');
    out.append(text);
    if (alignLeft) out.append(padding, ' ');
}

// Writes the fraction v / 10^precision right to left, dropping trailing zeros and a bare point; returns
// the whole part that is left.
std::uint64_t writeFraction(char* buf, std::size_t& w, std::uint64_t v, int precision) {
    // Trailing zero digits are skipped until the first non-zero one. v=1500000 with precision 6
    // writes ".5" and returns 1, while v=2000000 writes nothing and returns 2.
    bool print = false;
    for (int i = 0; i < precision; ++i) {
        const auto digit = static_cast<char>(v % 10);
        print = print || digit != 0;
        if (print) buf[--w] = static_cast<char>('0' + digit);
        v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
}

// Always writes at least one digit, so 0 gives "0".
void writeInteger(char* buf, std::size_t& w, std::uint64_t v) {
    do {
        buf[--w] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
}

struct ParsedAddress {
    bool v4;  // IPv4, or an IPv4 address mapped into IPv6
    std::array<unsigned char, 16> bytes;
};

std::optional<ParsedAddress> parseAddress(std::string_view text) {
    // Longer text cannot be an address. The check also bounds the copy below, which adds the
    // terminator inet_pton needs.
    if (text.size() > INET6_ADDRSTRLEN) return std::nullopt;
    const std::string terminated(text);
    ParsedAddress parsed{};
    // AF_INET accepts only dotted-quad form; the four bytes land at the front of bytes.
    if (inet_pton(AF_INET, terminated.c_str(), parsed.bytes.data()) == 1) {
        parsed.v4 = true;
        return parsed;
    }
    if (inet_pton(AF_INET6, terminated.c_str(), parsed.bytes.data()) != 1) return std::nullopt;
    constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // For ::ffff:a.b.c.d the last four bytes move to the front and are printed as IPv4. Other IPv6
    // addresses, including IPv4-compatible ones, stay IPv6.
    if (std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), parsed.bytes.begin())) {
        std::copy(parsed.bytes.begin() + 12, parsed.bytes.end(), parsed.bytes.begin());
        parsed.v4 = true;
    }
    return parsed;
}

// Hand-written: inet_ntop writes IPv4-compatible addresses in dotted form, which the log does not.
std::string standardText(const ParsedAddress& address) {
    char buf[INET6_ADDRSTRLEN + 1];
    if (address.v4) {
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", address.bytes[0], address.bytes[1], address.bytes[2],
                      address.bytes[3]);
        return buf;
    }
    // Eight 16-bit groups, taken in network byte order.
    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) groups[i] = address.bytes[2 * i] << 8 | address.bytes[2 * i + 1];
    // The longest run of zero groups, at least two long, becomes "::"; the first one wins a tie.
    int bestStart = -1, bestLength = 0;
    // 2001:db8:0:0:1:0:0:1 has two zero runs of length two; the first wins, giving
    // 2001:db8::1:0:0:1. A single zero group is written as 0, and an all-zero address gives ::.
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > bestLength && j - i >= 2) bestStart = i, bestLength = j - i;
        i = j;
    }
    std::string text;
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            text += "::";
            // Skips the rest of the run; the next group follows "::" with no extra colon.
            i += bestLength - 1;
            continue;
        }
        if (!text.empty() && text.back() != ':') text += ':';
        std::snprintf(buf, sizeof buf, "%x", groups[i]);
        text += buf;
    }
    return text;
}

std::string_view trimBlanks(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    // Text made only of blanks gives an empty view.
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The first item of a forwarding header, when every item is an IP address.
std::optional<std::string_view> forwardedClient(std::string_view header) {
    // Returns a view into header, so the caller copies it before header goes away.
    if (header.empty()) return std::nullopt;
    std::optional<std::string_view> first;
    while (true) {
        const auto comma = header.find(',');
        const std::string_view item = trimBlanks(header.substr(0, comma));
        if (!parseAddress(item)) return std::nullopt;
        if (!first) first = item;
        if (comma == std::string_view::npos) return first;
        header.remove_prefix(comma + 1);
    }
}

}  // namespace

std::string formatLatency(std::chrono::nanoseconds latency) {
    // Hand-written: the duration text has its own digit rules that no formatting library reproduces.
    char buf[32];
    std::size_t w = sizeof buf;
    const auto count = latency.count();
    const bool negative = count < 0;
    // Negated in unsigned arithmetic, so the most negative count does not overflow.
    std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
    constexpr std::uint64_t kSecond = 1'000'000'000;
    // Under a second: a single unit of ns, µs or ms, with up to 3 or 6 fraction digits, so 12345
    // ns gives 12.345µs.
    if (u < kSecond) {
        int precision = 0;
        buf[--w] = 's';
        // The 's' already written is discarded; zero is the one case with no unit prefix.
        if (u == 0) return "0s";
        if (u < 1'000) {
            buf[--w] = 'n';
        } else if (u < 1'000'000) {
            precision = 3;
            buf[--w] = '\xb5';  // U+00B5 MICRO SIGN
            buf[--w] = '\xc2';
        } else {
            precision = 6;
            buf[--w] = 'm';
        }
        u = writeFraction(buf, w, u, precision);
        writeInteger(buf, w, u);
    } else {
        // A second or more: h, m and s fields with the fraction of a second trimmed. 90 s gives
        // 1m30s and 3603 s gives 1h0m3s; hours are not split further.
        buf[--w] = 's';
        u = writeFraction(buf, w, u, 9);
        writeInteger(buf, w, u % 60);
        u /= 60;
        if (u > 0) {
            buf[--w] = 'm';
            writeInteger(buf, w, u % 60);
            u /= 60;
            if (u > 0) {
                buf[--w] = 'h';
                writeInteger(buf, w, u);
            }
        }
    }
    if (negative) buf[--w] = '-';
    // The text fills the end of buf, from w onward.
    return std::string(buf + w, sizeof buf - w);
}

std::string quoteLogPath(std::string_view pathAndQuery) {
    return quoteText(pathAndQuery);
}

std::string clientAddress(std::string_view peerIp, bool peerIsV4, std::string_view xForwardedFor,
                          std::string_view xRealIp) {
    // A peer that is empty or cannot be parsed gives an empty address, whatever the headers say.
    const auto peer = parseAddress(peerIp);
    if (!peer) return {};
    if (peerIsV4 || peer->v4) {
        // Forwarding headers are believed from IPv4 peers only.
        if (const auto client = forwardedClient(xForwardedFor)) return std::string(*client);
        if (const auto client = forwardedClient(xRealIp)) return std::string(*client);
    }
    return standardText(*peer);
}

std::string formatRequestLogLine(const RequestLogFields& fields, bool colors) {
    auto latency = fields.latency;
    // 90.5 s becomes 90 s and prints as 1m30s; latencies of a minute or less keep full precision.
    if (latency > std::chrono::minutes(1)) latency = std::chrono::floor<std::chrono::seconds>(latency);

    const std::time_t end = std::chrono::system_clock::to_time_t(fields.end);
    std::tm local{};
    localtime_r(&end, &local);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d - %H:%M:%S", &local);
    char status[16];
    // Width three; a status with more digits is written in full.
    std::snprintf(status, sizeof status, "%3d", fields.status);

    // Without colours the escape sequences are empty but the spaces around them stay, so the
    // columns line up either way.
    const std::string_view reset = colors ? kReset : "";
    std::string line;
    line.reserve(128 + fields.path.size() + fields.rawQuery.size());
    line += kTag;
    line += stamp;
    line += " |";
    line += colors ? statusColour(fields.status) : "";
    line += ' ';
    line += status;
    line += ' ';
    line += reset;
    line += "| ";
    // Latency and client address are right-aligned in 13 and 15 code points; the method is
    // left-aligned in 7.
    appendPadded(line, formatLatency(latency), 13, false);
    line += " | ";
    appendPadded(line, fields.clientAddress, 15, false);
    line += " |";
    line += colors ? methodColour(fields.method) : "";
    line += ' ';
    appendPadded(line, fields.method, 7, true);
    line += ' ';
    line += reset;
    line += ' ';
    // The query is joined with "?" before quoting, so its bytes are escaped as well.
    line += quoteLogPath(fields.rawQuery.empty() ? fields.path : fields.path + "?" + fields.rawQuery);
    line += '\n';
    for (std::size_t i = 0; i < fields.privateErrors.size(); ++i) {
        char number[40];
        // Numbered from 01, as in "Error #01: ".
        std::snprintf(number, sizeof number, "Error #%02zu: ", i + 1);
        line += number;
        line += fields.privateErrors[i];
        line += '\n';
    }
    return line;
}

bool requestLogColours() {
    // A function-local static is initialised only once, even when the first calls happen
    // concurrently.
    static const bool decided = [] {
        const char* term = std::getenv("TERM");
        return ::isatty(STDOUT_FILENO) == 1 && !(term != nullptr && std::string_view(term) == "dumb");
    }();
    return decided;
}

}  // namespace kestrum::frame
