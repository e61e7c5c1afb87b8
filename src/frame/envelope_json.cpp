#include "frame/envelope_json.hpp"

#include <charconv>

namespace kestrum::frame {
namespace {

// Length of the well-formed UTF-8 sequence that starts at text[at], or 0 when none starts there
// (overlong forms, surrogates and values above U+10FFFF are not well formed).
std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) secondLow = 0xA0;
        if (lead == 0xED) secondHigh = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) secondLow = 0x90;
        if (lead == 0xF4) secondHigh = 0x8F;
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    if (byte(1) < secondLow || byte(1) > secondHigh) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if ((byte(k) & 0xC0) != 0x80) return 0;
    return length;
}

bool asciiNeedsEscape(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}

void appendAsciiEscape(std::string& out, unsigned char c) {
    constexpr char hexDigits[] = "0123456789abcdef";
    switch (c) {
        case '"':
            out.append("\\\"");
            return;
        case '\\':
            out.append("\\\\");
            return;
        case '\n':
            out.append("\\n");
            return;
        case '\r':
            out.append("\\r");
            return;
        case '\t':
            out.append("\\t");
            return;
        default:
            // The remaining control bytes and the HTML-sensitive < > & all become \u00XX.
            out.append("\\u00");
            out.push_back(hexDigits[c >> 4]);
            out.push_back(hexDigits[c & 0x0F]);
    }
}

// Hand-written: nlohmann-json neither escapes < > & U+2028 U+2029 nor replaces invalid UTF-8 byte by byte.
void appendJsonString(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t pending = 0;  // start of the bytes not yet copied, which all go out as they are
    const auto flush = [&](std::size_t upTo) { out.append(text.substr(pending, upTo - pending)); };
    std::size_t at = 0;
    while (at < text.size()) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            if (asciiNeedsEscape(c)) {
                flush(at);
                appendAsciiEscape(out, c);
                pending = at + 1;
            }
            ++at;
            continue;
        }
        const std::size_t length = utf8SequenceLength(text, at);
        if (length == 0) {
            flush(at);
            out.append("\\ufffd");
            pending = ++at;
            continue;
        }
        // U+2028 and U+2029 end lines in JavaScript source, so they never go out raw.
        if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[at + 1]) == 0x80) {
            const auto last = static_cast<unsigned char>(text[at + 2]);
            if (last == 0xA8 || last == 0xA9) {
                flush(at);
                out.append(last == 0xA8 ? "\\u2028" : "\\u2029");
                pending = at + 3;
            }
        }
        at += length;
    }
    flush(text.size());
    out.push_back('"');
}

}  // namespace

std::string encodeEnvelope(std::int64_t code, std::string_view msg) {
    std::string out;
    out.reserve(msg.size() + 40);
    out.append("{\"code\":");
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, code).ptr;
    out.append(digits, written);
    out.append(",\"msg\":");
    appendJsonString(out, msg);
    out.push_back('}');
    return out;
}

}  // namespace kestrum::frame
