#pragma once
// The form-value fill: `SSO` field by field from request keys, and the query fill built on it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "auth/query.hpp"
#include "auth/sso.hpp"

namespace kestrum::auth {

// True for a key the fill must not read, e.g. the name of a file-bearing multipart part.
using KeyBlocked = std::function<bool(std::string_view key)>;

// A base-10 integer with an optional single sign, digits only, within the signed 64-bit range.
std::optional<std::int64_t> parseDate(std::string_view text);

// Visits Appkey, Date, FilePath, Sign in that order with their keys "appkey", "date", "file_path", "sign";
// the first value of a key wins, an absent key leaves its field alone. A bad date, or a blocked key, ends
// the fill with a fault there: that field and the ones after it stay unset.
bool fillFromValues(const ValueMap& values, SSO& record);
bool fillFromValues(const ValueMap& values, SSO& record, const KeyBlocked& keyBlocked);

// The upload's fill: the query string alone, its decoding faults ignored.
bool fillFromQuery(std::string_view rawQuery, SSO& record);

}  // namespace kestrum::auth
