#include "storage/make_directories.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "storage/paths.hpp"

namespace kestrum::storage {

namespace {
std::error_code lastError() {
    return {errno, std::system_category()};
}
}  // namespace

std::error_code makeDirectories(const std::string& directory) {
    if (holdsNul(directory)) return std::make_error_code(std::errc::invalid_argument);
    struct stat info {};
    if (::stat(directory.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode) ? std::error_code() : std::make_error_code(std::errc::not_a_directory);

    std::size_t end = directory.size();
    while (end > 0 && directory[end - 1] == '/') --end;
    std::size_t slash = directory.rfind('/', end == 0 ? 0 : end - 1);
    if (slash != std::string::npos && slash > 0) {
        if (auto failure = makeDirectories(directory.substr(0, slash))) return failure;
    }
    if (::mkdir(directory.c_str(), 0755) != 0) {
        auto failure = lastError();
        // Another request may have made it in between: a directory there now is all we need.
        if (::lstat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
        return failure;
    }
    return {};
}

}  // namespace kestrum::storage
