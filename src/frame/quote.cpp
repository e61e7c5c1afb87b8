/*
 * Turns arbitrary bytes into a double-quoted, escaped string. quoteText walks the input one UTF-8
 * sequence at a time with decodeRune and keeps printable characters byte for byte. It puts a
 * backslash before quotes and backslashes, and writes every other character or stray byte as a
 * C-style escape or a hex escape. isPrintableRune and the size of the code point decide which
 * escape is used. The printability test combines fixed control ranges, the two non-characters at
 * the end of each plane and the kNonPrintable table.
 */
#include "frame/quote.hpp"

#include <cstdio>

namespace kestrum::frame {

namespace {

// An inclusive range of code points: both first and last belong to it.
struct RuneRange {
    char32_t first;
    char32_t last;
};

// Code points that print nothing visible: format characters, separators other than the ASCII blank,
// private use and the planes with no assigned characters. Without full Unicode tables, unassigned code
// points inside the assigned planes are taken as printable.
constexpr RuneRange kNonPrintable[] = {
    {0x00A0, 0x00A0},    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xD800, 0xF8FF},    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD},  {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0x40000, 0xE00FF},
    {0xE01F0, 0x10FFFF},
};

void appendHex(std::string& out, const char* prefix, unsigned value, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
    out += buf;
}

}  // namespace

DecodedRune decodeRune(std::string_view bytes) {
    // Every failure reports length 1, so the caller skips exactly one byte and starts decoding
    // again at the next.
    const DecodedRune invalid{0xFFFD, 1, false};
    if (bytes.empty()) return invalid;
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t length;
    char32_t rune;
    char32_t minimum;
    // C0 and C1 are left out because they could only start overlong two-byte forms. F5 and above
    // would give values past U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, rune = b0 & 0x1F, minimum = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, rune = b0 & 0x0F, minimum = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, rune = b0 & 0x07, minimum = 0x10000;
    } else {
        return invalid;
    }
    // A sequence cut off by the end of the input is invalid, so a truncated character comes out as
    // one escaped byte per call.
    if (bytes.size() < length) return invalid;
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if ((b & 0xC0) != 0x80) return invalid;
        rune = (rune << 6) | (b & 0x3F);
    }
    // Rejects overlong forms, values past U+10FFFF and UTF-16 surrogates. E0 80 80 decodes to 0,
    // which is below the 0x800 minimum, so it is rejected.
    if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return invalid;
    return {rune, length, true};
}

bool isPrintableRune(char32_t rune) {
    // The C0 controls, DEL and the C1 controls.
    if (rune < 0x20 || (rune >= 0x7F && rune <= 0x9F)) return false;
    if ((rune & 0xFFFE) == 0xFFFE) return false;  // the two non-characters at the end of every plane
    // Linear scan over the inclusive ranges.
    for (const auto& range : kNonPrintable) {
        if (rune >= range.first && rune <= range.last) return false;
    }
    return true;
}

// Hand-written: no library offers this exact escaping.
std::string quoteText(std::string_view text) {
    std::string out;
    // Room for the text plus the two quotes; escapes may still make the string grow.
    out.reserve(text.size() + 2);
    out += '"';
    while (!text.empty()) {
        const DecodedRune decoded = decodeRune(text);
        if (!decoded.valid) {
            // An invalid byte is written as \xNN of that byte alone: a lone 0xFF gives \xff, and
            // decoding restarts at the next byte.
            appendHex(out, "\\x", static_cast<unsigned char>(text[0]), 2);
            text.remove_prefix(1);
            continue;
        }
        const char32_t r = decoded.rune;
        if (r == '"' || r == '\\') {
            out += '\\';
            out += static_cast<char>(r);
        } else if (isPrintableRune(r)) {
            // Copies the input bytes rather than re-encoding the rune; for a valid sequence they
            // are the same bytes.
            out.append(text.substr(0, decoded.length));
        } else {
            switch (r) {
                case '\a':
                    out += "\\a";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\v':
                    out += "\\v";
                    break;
                default:
                    if (r < 0x20 || r == 0x7F) {
                        appendHex(out, "\\x", r, 2);
                    } else if (r < 0x10000) {
                        appendHex(out, "\\u", r, 4);
                    } else {
                        appendHex(out, "\\U", r, 8);
                    }
            }
        }
        text.remove_prefix(decoded.length);
    }
    out += '"';
    return out;
}

}  // namespace kestrum::frame
