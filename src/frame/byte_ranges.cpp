/*
 * Turns a Range header into byte ranges clipped to a file of known size, and formats the
 * Content-Range value for one range. parseRange takes each comma-separated item after "bytes=",
 * trims it with trimBlanks, reads each side of the dash with parseCount and ends with wholeFile,
 * partial, invalid or noOverlap. contentRange writes the inclusive end that the header form uses.
 */
#include "frame/byte_ranges.hpp"

#include <charconv>
#include <limits>
#include <optional>

namespace kestrum::frame {
namespace {

std::string_view trimBlanks(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// A non-negative decimal that fits a signed 64-bit count; an explicit "+" is allowed.
std::optional<std::uint64_t> parseCount(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first non-digit and takes no sign itself, so "12a" and "-5" both
    // fail here.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    // The value is unsigned but capped at the signed 64-bit maximum, so "9223372036854775808" is
    // rejected.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return value;
}

RangeRequest invalid() {
    return {RangeRequest::Outcome::invalid, {}};
}

}  // namespace

RangeRequest parseRange(std::string_view header, std::uint64_t size) {
    // An absent header leaves the default: the whole file, with no ranges.
    if (header.empty()) return {};
    constexpr std::string_view kUnit = "bytes=";
    // Only the "bytes" unit, in exactly this case, is understood; any other unit makes the header
    // invalid.
    if (header.substr(0, kUnit.size()) != kUnit) return invalid();

    RangeRequest result{RangeRequest::Outcome::partial, {}};
    bool droppedBeyondEnd = false;
    std::string_view rest = header.substr(kUnit.size());
    while (true) {
        const auto comma = rest.find(',');
        // With no comma left, substr(0, npos) takes the rest, so the last item goes through the
        // same steps.
        const std::string_view item = trimBlanks(rest.substr(0, comma));
        if (!item.empty()) {
            const auto dash = item.find('-');
            if (dash == std::string_view::npos) return invalid();
            const std::string_view first = trimBlanks(item.substr(0, dash));
            const std::string_view last = trimBlanks(item.substr(dash + 1));
            if (first.empty()) {
                // "-suffix": the final bytes of the file.
                if (last.empty() || last.front() == '-') return invalid();
                auto suffix = parseCount(last);
                if (!suffix) return invalid();
                // On a 1000-byte file "-300" gives {700, 300}, "-5000" is clamped to {0, 1000} and
                // "-0" gives an empty range at the end.
                const std::uint64_t length = std::min(*suffix, size);
                result.ranges.push_back({size - length, length});
            } else {
                auto start = parseCount(first);
                if (!start) return invalid();
                // A start at or past the end drops only this item, not the header, so later items
                // may still overlap.
                if (*start >= size) {
                    droppedBeyondEnd = true;
                } else if (last.empty()) {
                    result.ranges.push_back({*start, size - *start});
                } else {
                    auto end = parseCount(last);
                    if (!end || *start > *end) return invalid();
                    // On a 1000-byte file "900-1999" has its end clipped to 999 and yields {900,
                    // 100}.
                    const std::uint64_t cut = std::min(*end, size - 1);
                    result.ranges.push_back({*start, cut - *start + 1});
                }
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }

    // When every non-blank item started past the end, as "bytes=2000-" on a 1000-byte file, the
    // result is noOverlap.
    if (result.ranges.empty()) {
        // A header of blank items only asks for nothing in particular.
        return droppedBeyondEnd ? RangeRequest{RangeRequest::Outcome::noOverlap, {}} : RangeRequest{};
    }
    // Overlapping ranges each count: "bytes=0-999,0-999" on 1000 bytes totals 2000 and falls back
    // to the whole file.
    std::uint64_t total = 0;
    for (const auto& range : result.ranges) {
        total += range.length;
        if (total > size) return {};  // more than the file itself: likely abuse, serve it whole
    }
    return result;
}

// The end is inclusive: {900, 100} on a 1000-byte file reads "bytes 900-999/1000".
std::string contentRange(const ByteRange& range, std::uint64_t size) {
    std::string out = "bytes ";
    out += std::to_string(range.start);
    out += '-';
    // An empty range (a zero suffix) ends before it starts: "bytes 0--1/0" on an empty file.
    out += std::to_string(static_cast<std::int64_t>(range.start + range.length) - 1);
    out += '/';
    out += std::to_string(size);
    return out;
}

}  // namespace kestrum::frame
