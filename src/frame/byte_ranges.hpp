#pragma once
// The Range request header against a file of known size.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::frame {

struct ByteRange {
    std::uint64_t start;
    std::uint64_t length;
    bool operator==(const ByteRange&) const = default;
};

struct RangeRequest {
    enum class Outcome {
        wholeFile,  // no Range header, or one that asks for more than the file holds
        partial,    // `ranges` holds at least one range, in request order
        invalid,    // "invalid range"
        noOverlap,  // "invalid range: failed to overlap"
    };
    Outcome outcome = Outcome::wholeFile;
    std::vector<ByteRange> ranges;
};

RangeRequest parseRange(std::string_view header, std::uint64_t size);

// "bytes 0-99/1000"
std::string contentRange(const ByteRange& range, std::uint64_t size);

}  // namespace kestrum::frame
