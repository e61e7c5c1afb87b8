/*
 * Splits a raw query on "&", percent-decodes each key and value, and appends the values under each
 * key in order of appearance. A piece with a ";" or a bad escape is dropped and sets faulty, while
 * the other pieces still count.
 */
#include "auth/query.hpp"

#include <optional>

namespace kestrum::auth {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hand-written: no library at hand decodes "+" as a blank and refuses a lone "%" the way the query needs.
std::optional<std::string> percentDecode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            decoded.push_back(' ');
        } else if (c == '%') {
            // Two characters must follow "%": for "a%4", i+2 equals the size, so the piece is
            // refused.
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            // "%2B" gives high 2 and low 11, which is byte 0x2B, a literal "+" that stays a plus
            // and does not become a blank.
            decoded.push_back(static_cast<char>(high << 4 | low));
            i += 2;
        } else {
            decoded.push_back(c);
        }
    }
    return decoded;
}

}  // namespace

QueryValues decodeQuery(std::string_view raw) {
    QueryValues result;
    while (!raw.empty()) {
        const std::size_t separator = raw.find('&');
        const std::string_view piece = raw.substr(0, separator);
        raw = separator == std::string_view::npos ? std::string_view{} : raw.substr(separator + 1);
        // Empty pieces from "&&" or a trailing "&" are skipped without a fault.
        if (piece.empty()) continue;
        // "&" is the only separator; a ";" spoils the piece rather than splitting it.
        if (piece.find(';') != std::string_view::npos) {
            result.faulty = true;
            continue;
        }
        const std::size_t equals = piece.find('=');
        auto key = percentDecode(piece.substr(0, equals));
        // A piece without "=" is a key with an empty value, so "flag" maps to "".
        auto value = equals == std::string_view::npos ? std::optional<std::string>{std::string{}}
                                                      : percentDecode(piece.substr(equals + 1));
        if (!key || !value) {
            result.faulty = true;
            continue;
        }
        result.values[std::move(*key)].push_back(std::move(*value));
    }
    return result;
}

}  // namespace kestrum::auth
