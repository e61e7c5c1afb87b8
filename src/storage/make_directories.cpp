#include "storage/make_directories.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace kestrum::storage {

namespace {

// The prefix of path that ends before position end, as the file system would see it. A prefix holding a
// NUL byte cannot reach the file system as it stands (C would cut it there), so it fails as invalid.
class Prefix {
  public:
    explicit Prefix(const std::string& path) : buffer_(path), firstNul_(path.find('\0')) {}

    int stat(std::size_t end, struct stat& info) {
        return call(end, [&](const char* p) { return ::stat(p, &info); });
    }
    int lstat(std::size_t end, struct stat& info) {
        return call(end, [&](const char* p) { return ::lstat(p, &info); });
    }
    int mkdir(std::size_t end) {
        return call(end, [](const char* p) { return ::mkdir(p, 0755); });
    }

  private:
    template <typename Call>
    int call(std::size_t end, Call&& systemCall) {
        if (firstNul_ < end) {
            errno = EINVAL;
            return -1;
        }
        char kept = buffer_[end];
        buffer_[end] = '\0';  // the path is cut in place: no copy per element, however deep the path
        int result = systemCall(buffer_.c_str());
        int error = errno;
        buffer_[end] = kept;
        errno = error;
        return result;
    }

    std::string buffer_;
    std::size_t firstNul_;
};

}  // namespace

std::error_code makeDirectories(const std::string& directory) {
    // Where each element ends; the directory is clean, so elements are separated by single slashes.
    std::vector<std::size_t> ends;
    for (std::size_t slash = directory.find('/'); slash != std::string::npos;
         slash = directory.find('/', slash + 1))
        if (slash > 0) ends.push_back(slash);
    ends.push_back(directory.size());

    // Walk back to the deepest element that exists; it must be a directory (symbolic links followed).
    Prefix prefix(directory);
    std::size_t missing = ends.size();
    struct stat info {};
    while (missing > 0 && prefix.stat(ends[missing - 1], info) != 0) --missing;
    if (missing > 0 && !S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::not_a_directory);

    // Then create the missing ones, parents first.
    for (; missing < ends.size(); ++missing) {
        if (prefix.mkdir(ends[missing]) == 0) continue;
        std::error_code failure(errno, std::system_category());
        // Another request may have made it in between: a directory there now is all we need.
        if (prefix.lstat(ends[missing], info) == 0 && S_ISDIR(info.st_mode)) continue;
        return failure;
    }
    return {};
}

}  // namespace kestrum::storage
