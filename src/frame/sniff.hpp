#pragma once
// Content sniffing after the WHATWG MIME Sniffing standard, for files whose name says nothing.
#include <string_view>

namespace kestrum::frame {

inline constexpr std::size_t kSniffLength = 512;

// The content type of data judged by its first kSniffLength bytes; never empty.
std::string_view sniffContentType(std::string_view data);

}  // namespace kestrum::frame
