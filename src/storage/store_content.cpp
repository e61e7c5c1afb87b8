#include "storage/store_content.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "frame/system_error_text.hpp"

namespace kestrum::storage {

namespace {

constexpr std::size_t kCopyBlock = 32768;
// The kernel copies this much between two chances for the thread's other connections to run.
constexpr std::size_t kKernelCopySlice = 64 * 1024 * 1024;

std::string failureText(const char* operation, const std::string& path, int error) {
    return std::string(operation) + " " + path + ": " + frame::describeErrno(error);
}

// Spill files are unlinked as soon as they are made; the descriptor still knows the name they had.
std::string spillPathOf(int fd) {
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[4096];
    ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    if (length <= 0) return link;
    std::string path(target, static_cast<std::size_t>(length));
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return path;
}

// Writes all of bytes at the file's position (the stored file was opened at its first byte, not to
// append); the log text on failure.
std::optional<std::string> writeAll(int fd, const char* bytes, std::size_t size,
                                    const std::string& storagePath) {
    while (size > 0) {
        ssize_t written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return failureText("write", storagePath, errno);
        if (written == 0) return "short write";
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return std::nullopt;
}

asio::awaitable<void> yieldToOthers() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace

asio::awaitable<std::optional<std::string>> storeContent(const frame::FilePart& part, int storedFd,
                                                         const std::string& storagePath) {
    std::uint64_t stored = 0;
    if (part.inMemory()) {
        std::string_view content = part.memory();
        for (std::size_t done = 0; done < content.size(); done += kCopyBlock) {
            std::size_t block = std::min(kCopyBlock, content.size() - done);
            if (auto failure = writeAll(storedFd, content.data() + done, block, storagePath))
                co_return failure;
            stored += block;
        }
    } else {
        int spillFd = part.spillFd();
        off_t readOffset = 0;
        bool kernelCopy = true;
        std::vector<char> buffer;
        while (static_cast<std::uint64_t>(readOffset) < part.size) {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(
                part.size - static_cast<std::uint64_t>(readOffset), kKernelCopySlice));
            if (kernelCopy) {
                // copy_file_range: the file's bytes stay in the kernel
                ssize_t copied = ::copy_file_range(spillFd, &readOffset, storedFd, nullptr, want, 0);
                if (copied > 0) {
                    stored += static_cast<std::uint64_t>(copied);
                    co_await yieldToOthers();
                    continue;
                }
                if (copied < 0 && errno == EINTR) continue;
                // Not offered between these two files: copy through user space instead.
                if (copied < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                                   errno == EOPNOTSUPP || errno == EBADF)) {
                    kernelCopy = false;
                    continue;
                }
                if (copied < 0) co_return failureText("write", storagePath, errno);
                break;  // the spill file holds all there is
            }
            if (buffer.empty()) buffer.resize(kCopyBlock);
            ssize_t got = ::pread(spillFd, buffer.data(), std::min(buffer.size(), want), readOffset);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) co_return failureText("read", spillPathOf(spillFd), errno);
            if (got == 0) break;  // the spill file holds all there is
            if (auto failure = writeAll(storedFd, buffer.data(), static_cast<std::size_t>(got), storagePath))
                co_return failure;
            readOffset += got;
            stored += static_cast<std::uint64_t>(got);
            if (readOffset % kKernelCopySlice == 0) co_await yieldToOthers();
        }
    }
    // A shorter upload over a longer file must not leave the old tail behind: the stored file holds
    // exactly what was sent. Cutting it is part of writing the content, and is logged as such.
    struct stat info {};
    if (::fstat(storedFd, &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uint64_t>(info.st_size) > stored) {
        if (::ftruncate(storedFd, static_cast<off_t>(stored)) != 0)
            co_return failureText("write", storagePath, errno);
    }
    co_return std::nullopt;
}

}  // namespace kestrum::storage
