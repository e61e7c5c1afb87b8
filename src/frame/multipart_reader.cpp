#include <vector>

#include "frame/context.hpp"
#include "frame/multipart.hpp"

#include <memory>
#include <span>

namespace kestrum::frame {

namespace {
constexpr std::size_t kReadBlock = 65536;
}

asio::awaitable<std::optional<MultipartForm>> readMultipartForm(Context& ctx, std::string_view contentType) {
    auto boundary = multipartBoundary(contentType);
    if (!boundary) co_return std::nullopt;  // nothing of the body has been read

    MultipartParser parser(std::move(*boundary), spillDirectory());
    auto block = std::make_unique_for_overwrite<char[]>(kReadBlock);  // no zeroing: every byte is read into
    // Read to the end of the body, epilogue included, so the connection can carry the next request.
    for (;;) {
        std::error_code ec;
        const auto received = co_await ctx.readBody(std::span<char>(block.get(), kReadBlock), ec);
        if (ec) co_return std::nullopt;
        if (received == 0) break;
        if (!parser.feed(std::string_view(block.get(), received))) co_return std::nullopt;
    }
    co_return parser.finish();
}

}  // namespace kestrum::frame
