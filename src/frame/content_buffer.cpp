#include "frame/content_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace kestrum::frame {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Below this the heap serves; above it a mapping, whose last huge page may be partly unused.
constexpr std::size_t kMappedFrom = std::size_t{1} << 20;

std::size_t roundUp(std::size_t n, std::size_t unit) {
    return (n + unit - 1) / unit * unit;
}

// A mapping of length bytes starting on a huge-page boundary, so whole huge pages fit in it.
char* mapAligned(std::size_t length) {
    const auto padded = length + kHugePage;
    void* raw =
        ::mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const auto aligned = roundUp(start, kHugePage);
    if (aligned > start) ::munmap(raw, aligned - start);
    const auto tail = start + padded - (aligned + length);
    if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + length), tail);
    auto* data = reinterpret_cast<char*>(aligned);
    ::madvise(data, length, MADV_HUGEPAGE);  // only advice: without huge pages it works all the same
    return data;
}

}  // namespace

ContentBuffer::ContentBuffer(ContentBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

ContentBuffer& ContentBuffer::operator=(ContentBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
}

void ContentBuffer::release() {
    if (mapped_)
        ::munmap(data_, capacity_);
    else
        std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
    mapped_ = false;
}

void ContentBuffer::append(std::string_view bytes, std::size_t expectedLimit) {
    if (bytes.empty()) return;
    const auto needed = size_ + bytes.size();
    if (needed > capacity_) grow(needed, expectedLimit);
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ = needed;
}

void ContentBuffer::grow(std::size_t needed, std::size_t expectedLimit) {
    if (needed <= kMappedFrom) {
        const auto capacity = std::min(std::max({needed, capacity_ * 2, std::size_t{4096}}), kMappedFrom);
        auto* data = static_cast<char*>(std::realloc(data_, capacity));
        if (!data) throw std::bad_alloc();
        data_ = data;
        capacity_ = capacity;
        return;
    }
    // One reservation for all the content may still grow to: untouched pages cost nothing.
    const auto capacity = roundUp(std::max(needed, expectedLimit), kHugePage);
    auto* data = mapAligned(capacity);
    if (size_ > 0) std::memcpy(data, data_, size_);
    const auto size = size_;
    release();
    data_ = data;
    size_ = size;
    capacity_ = capacity;
    mapped_ = true;
}

}  // namespace kestrum::frame
