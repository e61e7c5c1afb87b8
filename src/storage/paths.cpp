/*
 * Lexical path handling, done element by element on '/' without the file system: storagePathOf
 * roots a client path at the working directory, confinedToRoot refuses any climb above it, and
 * directoryOf keeps the part before the last slash with '.' and '..' folded away.
 */
#include "storage/paths.hpp"

#include <vector>

namespace kestrum::storage {

std::string storagePathOf(std::string_view filePath) {
    return "./" + std::string(filePath);
}

bool confinedToRoot(std::string_view filePath) {
    long depth = 0;
    std::size_t start = 0;
    while (start <= filePath.size()) {
        std::size_t end = filePath.find('/', start);
        if (end == std::string_view::npos) end = filePath.size();
        std::string_view element = filePath.substr(start, end - start);
        // Depth counts real elements; "a/../../b" goes 1, 0, -1 and fails at the second "..".
        if (element == "..") {
            if (--depth < 0) return false;
        } else if (!element.empty() && element != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return true;
}

std::string directoryOf(std::string_view storagePath) {
    // With no slash, rfind's npos plus one wraps to 0, so nothing is kept and the result is ".".
    std::string_view directory = storagePath.substr(0, storagePath.rfind('/') + 1);
    std::vector<std::string_view> kept;
    std::size_t leadingClimbs = 0;
    std::size_t start = 0;
    while (start < directory.size()) {
        std::size_t end = directory.find('/', start);
        if (end == std::string_view::npos) end = directory.size();
        std::string_view element = directory.substr(start, end - start);
        if (element == "..") {
            // "../a/../b/x" gives "../b": a ".." with nothing kept to cancel stays as a leading
            // climb.
            if (!kept.empty())
                kept.pop_back();
            else
                ++leadingClimbs;
        } else if (!element.empty() && element != ".") {
            kept.push_back(element);
        }
        start = end + 1;
    }
    std::string cleaned;
    for (std::size_t i = 0; i < leadingClimbs; ++i) cleaned += cleaned.empty() ? ".." : "/..";
    for (auto element : kept) {
        if (!cleaned.empty()) cleaned.push_back('/');
        cleaned.append(element);
    }
    return cleaned.empty() ? "." : cleaned;
}

}  // namespace kestrum::storage
