/*
 * Fills an SSO from decoded request values: each field takes the first value under its key, Date
 * is parsed as a signed 64-bit integer, and an optional predicate can block keys. The query fill
 * is this same pass over decodeQuery's values.
 */
#include "auth/form_fill.hpp"

#include <charconv>
#include <string>

namespace kestrum::auth {
namespace {

const std::string* firstValue(const ValueMap& values, std::string_view key) {
    const auto entry = values.find(std::string(key));
    // A key that is present but has an empty value list counts as absent.
    if (entry == values.end() || entry->second.empty()) return nullptr;
    return &entry->second.front();
}

bool isDigits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::optional<std::int64_t> parseDate(std::string_view text) {
    const bool hasSign = !text.empty() && (text.front() == '+' || text.front() == '-');
    // At most one sign: "+-5" fails because "-5" is not all digits, and a lone "+" fails as empty.
    if (!isDigits(hasSign ? text.substr(1) : text)) return std::nullopt;
    // from_chars reads a "-" but not a "+".
    const std::string_view number = text.front() == '+' ? text.substr(1) : text;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // from_chars reports result_out_of_range for "9223372036854775808", so an oversized date fails
    // instead of wrapping.
    if (error != std::errc{} || end != number.data() + number.size()) return std::nullopt;
    return value;
}

bool fillFromValues(const ValueMap& values, SSO& record) {
    return fillFromValues(values, record, nullptr);
}

bool fillFromValues(const ValueMap& values, SSO& record, const KeyBlocked& keyBlocked) {
    const auto blocked = [&](std::string_view key) { return keyBlocked && keyBlocked(key); };
    const auto fillText = [&](std::string_view key, std::string& field) {
        if (blocked(key)) return false;
        if (const std::string* value = firstValue(values, key)) field = *value;
        return true;
    };
    const auto fillDate = [&] {
        if (blocked("date")) return false;
        const std::string* value = firstValue(values, "date");
        if (value == nullptr) return true;
        // An empty value resets Date to 0 instead of failing.
        if (value->empty()) {
            record.Date = 0;
            return true;
        }
        const auto date = parseDate(*value);
        if (!date) return false;
        record.Date = *date;
        return true;
    };
    // With appkey=a and date=x, Appkey becomes "a", and then the bad date returns false before
    // file_path or sign is read.
    if (!fillText("appkey", record.Appkey) || !fillDate() || !fillText("file_path", record.FilePath) ||
        !fillText("sign", record.Sign))
        return false;
    // Every field is marked required, but no request is refused on it: the signature test decides.
    [[maybe_unused]] const bool complete =
        !record.Appkey.empty() && record.Date != 0 && !record.FilePath.empty() && !record.Sign.empty();
    return true;
}

// Pieces dropped for a ";" or a bad escape are simply missing from these values.
bool fillFromQuery(std::string_view rawQuery, SSO& record) {
    return fillFromValues(decodeQuery(rawQuery).values, record);
}

}  // namespace kestrum::auth
