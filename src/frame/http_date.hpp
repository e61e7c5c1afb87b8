#pragma once
// HTTP dates: the IMF-fixdate every reply carries, and the three forms clients may send.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::frame {

inline constexpr std::size_t kHttpDateLength = 29;  // "Sun, 06 Nov 1994 08:49:37 GMT"

// Writes the IMF-fixdate of t into out (room for 64 bytes; kHttpDateLength are used for years 0..9999)
// and returns its length.
std::size_t formatHttpDate(std::time_t t, char* out);
std::string formatHttpDate(std::time_t t);

// The current second as an IMF-fixdate; cached per thread, so it stays valid until the next call
// on the same thread.
std::string_view httpDateNow();

// Accepts IMF-fixdate, the obsolete RFC 850 form and asctime; anything else is nullopt.
std::optional<std::time_t> parseHttpDate(std::string_view text);

}  // namespace kestrum::frame
