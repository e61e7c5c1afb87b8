// MultipartParser throughput on one core: file content held in memory, and file content spilled to disk.
// Usage: multipart_parse_bench [spill-directory]   (default: $TMPDIR or /tmp)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "frame/multipart.hpp"

namespace {

using kestrum::frame::MultipartParser;

constexpr std::size_t kChunk = 65536;  // what the body reader hands over per read
constexpr const char* kBoundary = "----------------------------a7f3c2e9d1b04c58";

std::string randomBlock(bool text) {
    std::mt19937 engine(42);
    std::string block(kChunk, '\0');
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = text ? static_cast<char>('a' + engine() % 26) : static_cast<char>(engine());
    if (text)  // lines of 78 characters, as in logs or CSV files
        for (std::size_t i = 78; i + 1 < block.size(); i += 80) block.replace(i, 2, "\r\n");
    return block;
}

// Feeds one body whose single file part holds size bytes, chunk by chunk, as the network would.
bool parseOnce(const std::string& block, std::uint64_t size, const std::string& spillDirectory) {
    MultipartParser parser(kBoundary, spillDirectory);
    const std::string head = std::string("--") + kBoundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"bench.bin\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n";
    if (!parser.feed(head)) return false;
    for (std::uint64_t left = size; left > 0;) {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        if (!parser.feed(std::string_view(block.data(), piece))) return false;
        left -= piece;
    }
    if (!parser.feed(std::string("\r\n--") + kBoundary + "--\r\n")) return false;
    const auto form = parser.finish();
    return form && form->files.at("file").at(0).size == size;
}

void measure(const char* what, const std::string& block, std::uint64_t size, int rounds,
             const std::string& spillDirectory) {
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; ++round) {
        if (!parseOnce(block, size, spillDirectory)) {
            std::fprintf(stderr, "%s: reading failed\n", what);
            std::exit(1);
        }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const double megabytes = static_cast<double>(size) * rounds / 1e6;
    std::printf("%-44s %8.0f MB in %6.2f s  %8.0f MB/s\n", what, megabytes, elapsed.count(),
                megabytes / elapsed.count());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string spillDirectory = argc > 1 ? argv[1] : kestrum::frame::spillDirectory();
    const auto binary = randomBlock(false);
    const auto text = randomBlock(true);
    constexpr std::uint64_t kInMemory = 30ull << 20;
    measure("30 MiB binary part in memory, x32", binary, kInMemory, 32, spillDirectory);
    measure("30 MiB text part (CRLF lines) in memory, x32", text, kInMemory, 32, spillDirectory);
    measure("1 GiB binary part spilled to disk", binary, 1ull << 30, 1, spillDirectory);
    return 0;
}
