/*
 * Parses Content-Type and Content-Disposition values. parseBase takes the lower-cased part before
 * the first ";", and parseParameters reads the "; name=value" list after it, with token or
 * quoted-string values. Names containing "*" are grouped by base name and joined after the loop by
 * joinExtended, which decodes the charset prefix and percent escapes; the joined result overwrites
 * a plain parameter of the same name. Any malformed piece or repeated name makes the whole parse
 * return nullopt.
 */
#include "frame/media_type.hpp"

#include <set>

namespace kestrum::frame {
namespace {

bool isTSpecial(char c) {
    return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

bool isTokenChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes above 0x7e, such as UTF-8, end a token like controls and separators do.
    return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

void skipSpace(std::string_view& v) {
    while (!v.empty() && isSpace(v.front())) v.remove_prefix(1);
}

std::string_view trim(std::string_view v) {
    skipSpace(v);
    while (!v.empty() && isSpace(v.back())) v.remove_suffix(1);
    return v;
}

std::string lower(std::string_view v) {
    std::string out(v);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view consumeToken(std::string_view& v) {
    std::size_t n = 0;
    while (n < v.size() && isTokenChar(v[n])) ++n;
    const auto token = v.substr(0, n);
    v.remove_prefix(n);
    return token;
}

// An unquoted value must be a non-empty token; a quoted one comes back without its quotes and
// escapes.
std::optional<std::string> consumeValue(std::string_view& v) {
    if (v.empty()) return std::nullopt;
    if (v.front() != '"') {
        const auto token = consumeToken(v);
        if (token.empty()) return std::nullopt;
        return std::string(token);
    }
    std::string out;
    for (std::size_t i = 1; i < v.size(); ++i) {
        const char c = v[i];
        if (c == '"') {
            v.remove_prefix(i + 1);
            return out;
        }
        // A backslash before an ordinary character stays: old browsers send Windows paths unescaped.
        if (c == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1])) {
            out += v[++i];
            continue;
        }
        // A raw line break inside quotes rejects the value.
        if (c == '\r' || c == '\n') return std::nullopt;
        out += c;
    }
    // The closing quote never came.
    return std::nullopt;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percentDecode(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '%') {
            out += v[i];
            continue;
        }
        // An escape needs two characters after "%": a lone "%" or a trailing "%4" fails.
        if (i + 2 >= v.size()) return std::nullopt;
        const int high = hexDigit(v[i + 1]), low = hexDigit(v[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // "%2F" becomes "/".
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// charset'language'percent-encoded text; only UTF-8 and US-ASCII are understood.
std::optional<std::string> decodeExtendedValue(std::string_view v) {
    const auto first = v.find('\'');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = v.find('\'', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    // The language tag between the two quotes is skipped.
    const auto charset = lower(v.substr(0, first));
    if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
    return percentDecode(v.substr(second + 1));
}

// Joins the RFC 2231 pieces of one parameter; nothing when none of them is usable.
std::optional<std::string> joinExtended(const std::string& base, const MediaParams& pieces) {
    // A single "name*" value wins over any numbered pieces.
    if (const auto whole = pieces.find(base + "*"); whole != pieces.end())
        return decodeExtendedValue(whole->second);
    std::string joined;
    bool any = false;
    // Pieces are read from 0 upward and stop at the first missing number, so name*0 and name*2
    // without name*1 keep only piece 0. Only piece 0 carries the charset'language' prefix; a later
    // encoded piece that fails to decode is dropped while the rest still join.
    for (int n = 0;; ++n) {
        const auto simple = base + "*" + std::to_string(n);
        if (const auto it = pieces.find(simple); it != pieces.end()) {
            joined += it->second;
            any = true;
            continue;
        }
        const auto encoded = pieces.find(simple + "*");
        if (encoded == pieces.end()) break;
        any = true;
        const auto decoded = n == 0 ? decodeExtendedValue(encoded->second) : percentDecode(encoded->second);
        if (decoded) joined += *decoded;
    }
    // Reached with any false when, for example, only name*3 exists; the parameter is then left
    // out.
    if (!any) return std::nullopt;
    return joined;
}

std::optional<MediaParams> parseParameters(std::string_view v) {
    MediaParams params;
    std::map<std::string, MediaParams> extended;  // base name -> raw names with "*"
    std::set<std::string> seen;
    for (;;) {
        skipSpace(v);
        if (v.empty()) break;
        // After a value only ";" may follow: "a=b c" fails.
        if (v.front() != ';') return std::nullopt;
        v.remove_prefix(1);
        skipSpace(v);
        if (v.empty()) break;  // a trailing ";" is common and harmless
        auto name = lower(consumeToken(v));
        if (name.empty()) return std::nullopt;
        skipSpace(v);
        if (v.empty() || v.front() != '=') return std::nullopt;
        v.remove_prefix(1);
        skipSpace(v);
        auto value = consumeValue(v);
        if (!value) return std::nullopt;
        // Names are compared lower-cased, so "Name" and "name" collide, but "filename" and
        // "filename*" do not.
        if (!seen.insert(name).second) return std::nullopt;
        const auto star = name.find('*');
        if (star == 0) return std::nullopt;  // an extended parameter needs a name before its "*"
        if (star != std::string::npos)
            extended[name.substr(0, star)][name] = std::move(*value);
        else
            params[name] = std::move(*value);
    }
    for (const auto& [base, pieces] : extended)
        if (auto joined = joinExtended(base, pieces)) params[base] = std::move(*joined);
    return params;
}

// "token" or "token/token", lower-cased; the part before the first ";".
std::optional<std::string> parseBase(std::string_view& v, bool subtypeRequired) {
    const auto semicolon = v.find(';');
    auto base = trim(v.substr(0, semicolon));
    // v keeps the ";" so parseParameters meets it first.
    v = semicolon == std::string_view::npos ? std::string_view() : v.substr(semicolon);
    auto rest = base;
    // "text/html" passes; "text/", "/html" and "text/html/x" fail, and a bare token passes only
    // when no subtype is required.
    if (consumeToken(rest).empty()) return std::nullopt;
    if (!rest.empty()) {
        if (rest.front() != '/') return std::nullopt;
        rest.remove_prefix(1);
        if (consumeToken(rest).empty() || !rest.empty()) return std::nullopt;
    } else if (subtypeRequired) {
        return std::nullopt;
    }
    return lower(base);
}

}  // namespace

std::optional<MediaType> parseMediaType(std::string_view value) {
    auto type = parseBase(value, true);
    if (!type) return std::nullopt;
    auto params = parseParameters(value);
    if (!params) return std::nullopt;
    return MediaType{std::move(*type), std::move(*params)};
}

std::optional<std::pair<std::string, MediaParams>> parseContentDisposition(std::string_view value) {
    auto disposition = parseBase(value, false);
    if (!disposition) return std::nullopt;
    auto params = parseParameters(value);
    if (!params) return std::nullopt;
    return std::make_pair(std::move(*disposition), std::move(*params));
}

}  // namespace kestrum::frame
