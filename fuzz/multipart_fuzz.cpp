// Input: one byte of boundary length, one byte that seeds the feed sizes, the boundary, then the body.
// The body is read twice, whole and in pieces of fuzzer-chosen sizes; both readings must agree.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "frame/multipart.hpp"

namespace {

using kestrum::frame::FilePart;
using kestrum::frame::MultipartForm;
using kestrum::frame::MultipartParser;

// Reads one fuzzer-chosen boundary and body with MultipartParser twice, once in a single feed and
// once in pieces of 1 to 67 bytes, and aborts unless both readings fail together or give equal
// values and equal files per name in the same order. A file also aborts unless both copies stay in
// memory with a byte count equal to their size, so any input whose file would spill to disk aborts
// as well.
std::optional<MultipartForm> readWhole(const std::string& boundary, std::string_view body) {
    MultipartParser parser(boundary, kestrum::frame::spillDirectory());
    if (!parser.feed(body)) return std::nullopt;
    return parser.finish();
}

std::optional<MultipartForm> readInPieces(const std::string& boundary, std::string_view body,
                                          std::uint8_t seed) {
    MultipartParser parser(boundary, kestrum::frame::spillDirectory());
    // Or-ing in 0x100 gives each of the 256 seeds its own nonzero start; seed 0 starts at 256.
    std::uint32_t state = seed | 0x100u;
    while (!body.empty()) {
        state = state * 1103515245u + 12345u;
        // The upper 16 bits are used because the low bits of a generator with a power-of-two
        // modulus repeat with short periods.
        const std::size_t piece = 1 + (state >> 16) % 67;
        if (!parser.feed(body.substr(0, piece))) return std::nullopt;
        // The last piece can be longer than what is left; substr already shortens it, and min
        // keeps remove_prefix within the view.
        body.remove_prefix(std::min(piece, body.size()));
    }
    return parser.finish();
}

bool sameFiles(const FilePart& a, const FilePart& b) {
    return a.name == b.name && a.fileName == b.fileName && a.headers == b.headers && a.size == b.size &&
           a.inMemory() && b.inMemory() && a.memory() == b.memory() && a.memory().size() == a.size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // Boundaries are 1 to 40 bytes long, never empty; a first byte of 45 gives 45 % 40 + 1 = 6.
    const std::size_t boundaryLength = 1 + data[0] % 40;
    const std::uint8_t seed = data[1];
    if (size < 2 + boundaryLength) return 0;
    const std::string boundary(reinterpret_cast<const char*>(data) + 2, boundaryLength);
    const std::string_view body(reinterpret_cast<const char*>(data) + 2 + boundaryLength,
                                size - 2 - boundaryLength);

    const auto whole = readWhole(boundary, body);
    const auto pieces = readInPieces(boundary, body, seed);
    if (whole.has_value() != pieces.has_value()) std::abort();
    if (!whole) return 0;
    // Files are grouped by field name, so each name's list is compared position by position below.
    if (whole->values != pieces->values || whole->files.size() != pieces->files.size()) std::abort();
    for (const auto& [name, files] : whole->files) {
        const auto other = pieces->files.find(name);
        if (other == pieces->files.end() || other->second.size() != files.size()) std::abort();
        for (std::size_t i = 0; i < files.size(); ++i)
            if (!sameFiles(files[i], other->second[i])) std::abort();
    }
    return 0;
}
