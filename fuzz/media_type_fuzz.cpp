// Media type and Content-Disposition parsing of arbitrary text, with the invariants of what they return.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "frame/media_type.hpp"
#include "frame/multipart.hpp"

namespace {

// Feeds the same arbitrary text to the media type, Content-Disposition and multipart boundary
// parsers, and aborts whenever one succeeds yet breaks a rule of its result: the type and every
// parameter name in ASCII lowercase, a slash in the type, no empty names, no '*' in a disposition
// parameter name, and no empty boundary.
bool lowerCase(std::string_view text) {
    for (const char c : text)
        if (c >= 'A' && c <= 'Z') return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    if (const auto mediaType = kestrum::frame::parseMediaType(value)) {
        if (!lowerCase(mediaType->type) || mediaType->type.find('/') == std::string_view::npos) std::abort();
        for (const auto& [name, parameter] : mediaType->params)
            if (name.empty() || !lowerCase(name)) std::abort();
    }
    if (const auto disposition = kestrum::frame::parseContentDisposition(value)) {
        if (disposition->first.empty() || !lowerCase(disposition->first)) std::abort();
        // A name still holding '*' aborts, so starred parameter forms must never come back under
        // their starred name.
        for (const auto& [name, parameter] : disposition->second)
            if (name.empty() || !lowerCase(name) || name.find('*') != std::string_view::npos) std::abort();
    }
    // A boundary that is found but empty aborts; having none at all is allowed.
    if (const auto boundary = kestrum::frame::multipartBoundary(value); boundary && boundary->empty())
        std::abort();
    return 0;
}
