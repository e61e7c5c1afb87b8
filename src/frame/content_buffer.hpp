#pragma once
// Growable memory for file content held in memory. Filling fresh memory is bound by page faults rather
// than by copying, so content past a small size lives in one anonymous mapping that transparent huge
// pages can back: a 2 MiB page costs one fault where 4 KiB pages cost 512.
#include <cstddef>
#include <string_view>

namespace kestrum::frame {

class ContentBuffer {
  public:
    ContentBuffer() = default;
    ContentBuffer(ContentBuffer&& other) noexcept;
    ContentBuffer& operator=(ContentBuffer&& other) noexcept;
    ContentBuffer(const ContentBuffer&) = delete;
    ContentBuffer& operator=(const ContentBuffer&) = delete;
    ~ContentBuffer() { release(); }

    // expectedLimit: what the content may grow to at most, reserved (as address space only) once the
    // content is large. Throws std::bad_alloc when memory runs out.
    void append(std::string_view bytes, std::size_t expectedLimit);
    std::string_view view() const { return {data_, size_}; }
    std::size_t size() const { return size_; }
    void release();

  private:
    void grow(std::size_t needed, std::size_t expectedLimit);

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool mapped_ = false;  // data_ is a mapping of capacity_ bytes, not heap memory
};

}  // namespace kestrum::frame
