/*
 * Guesses a media type from the first bytes of a body. sniffContentType trims the input to
 * kSniffLength bytes and then tries the tests in a fixed order, returning the first match: HTML
 * tag openers and "<?xml" after leading whitespace, the masked signatures of kSignatures, an MP4
 * "ftyp" box, and the signatures of kLateSignatures. When nothing matches, the remaining bytes
 * decide between binary data and UTF-8 text. The signature tests compare from byte 0, so leading
 * whitespace hides them, while the markup tests skip it.
 */
#include "frame/sniff.hpp"

#include <cstdint>

namespace kestrum::frame {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

// These five bytes are skipped before the markup tests.
bool isWhitespace(unsigned char b) {
    return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}
bool isTagTerminating(unsigned char b) {
    return b == 0x20 || b == 0x3E;
}

// The standard's "binary data byte".
bool isBinaryByte(unsigned char b) {
    return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// An HTML tag opener: letters compare case-insensitively and a space or ">" must follow.
bool matchesHtmlTag(std::string_view data, std::string_view tag) {
    // One byte past the tag is needed for its terminator, so "<P" needs at least 3 bytes of data.
    if (data.size() < tag.size() + 1) return false;
    for (std::size_t i = 0; i < tag.size(); ++i) {
        auto b = static_cast<unsigned char>(data[i]);
        // Clearing bit 0x20 folds a lowercase data letter to uppercase, but only where the tag has
        // an uppercase letter; for example 'h' (0x68) becomes 'H' (0x48). Other tag bytes, such as
        // those of "<!--", must match exactly.
        if (tag[i] >= 'A' && tag[i] <= 'Z') b &= 0xDF;
        if (b != static_cast<unsigned char>(tag[i])) return false;
    }
    // "<html>" and "<html " match, but "<htmlx" does not; "<!--" needs the same terminator.
    return isTagTerminating(static_cast<unsigned char>(data[tag.size()]));
}

// Pattern bytes compare after masking the data byte; a zero mask byte matches anything.
struct MaskedSignature {
    // pattern and mask must be the same length, since matchesMasked reads mask at each of
    // pattern's positions.
    std::string_view pattern;
    std::string_view mask;
    std::string_view type;
};

// Only the first pattern.size() bytes are looked at, and data shorter than the pattern never
// matches.
bool matchesMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
    if (data.size() < pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
            static_cast<unsigned char>(pattern[i]))
            return false;
    }
    return true;
}

// Any match returns HTML, so the order here does not change the result; the tags are written in
// uppercase to suit matchesHtmlTag's case folding.
constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
    "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};

// In the standard's order: text with a byte-order mark, images, audio and video, fonts, archives.
constexpr MaskedSignature kSignatures[] = {
    {"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/pdf"},
    {"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    {"BM"sv, "\xFF\xFF"sv, "image/bmp"},
    {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
};

// Checked only after kSignatures and the MP4 test, so an earlier test wins for data that matches
// both.
constexpr MaskedSignature kLateSignatures[] = {
    {"\x1A\x45\xDF\xA3"sv, "\xFF\xFF\xFF\xFF"sv, "video/webm"},
    // 34 bytes of anything, then "LP".
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, "\xFF\xFF\xFF\xFF"sv, "font/ttf"},
    {"OTTO"sv, "\xFF\xFF\xFF\xFF"sv, "font/otf"},
    {"ttcf"sv, "\xFF\xFF\xFF\xFF"sv, "font/collection"},
    {"wOFF"sv, "\xFF\xFF\xFF\xFF"sv, "font/woff"},
    {"wOF2"sv, "\xFF\xFF\xFF\xFF"sv, "font/woff2"},
    {"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, "application/zip"},
    // RAR's own documentation gives these, for versions 1.5 to 4 and for 5 on.
    {"Rar!\x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"},
    {"\x00"
     "asm"sv,
     "\xFF\xFF\xFF\xFF"sv, "application/wasm"},
};

// Reads the first four bytes as a big-endian number; the caller must make sure they exist.
std::uint32_t bigEndian32(std::string_view data) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(data[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(data[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(data[3]));
}

// An "ftyp" box whose major brand or one of whose compatible brands begins with "mp4".
bool isMp4(std::string_view data) {
    // boxSize comes from the first four bytes. The whole box must lie inside the sniffed data and
    // be a multiple of 4, which keeps every 3-byte read below inside it. For example, boxSize 24
    // checks brands at offsets 8, 16 and 20, skipping 12; a boxSize below 12 checks none.
    if (data.size() < 12) return false;
    const std::uint32_t boxSize = bigEndian32(data);
    if (data.size() < boxSize || boxSize % 4 != 0) return false;
    if (data.substr(4, 4) != "ftyp") return false;
    for (std::uint32_t at = 8; at < boxSize; at += 4) {
        if (at == 12) continue;  // the major brand's version
        if (data.substr(at, 3) == "mp4") return true;
    }
    return false;
}

}  // namespace

std::string_view sniffContentType(std::string_view data) {
    // Only the first kSniffLength bytes count toward the result.
    if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);
    std::size_t firstNonWhitespace = 0;
    while (firstNonWhitespace < data.size() &&
           isWhitespace(static_cast<unsigned char>(data[firstNonWhitespace])))
        ++firstNonWhitespace;
    // Only the markup tests and the binary scan skip leading whitespace; the signature tests start
    // at byte 0.
    const std::string_view markup = data.substr(firstNonWhitespace);

    for (std::string_view tag : kHtmlTags)
        if (matchesHtmlTag(markup, tag)) return kHtml;
    // Unlike the tag test, "<?xml" is case-sensitive and needs no terminator.
    if (markup.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
    for (const auto& signature : kSignatures)
        if (matchesMasked(data, signature.pattern, signature.mask)) return signature.type;
    if (isMp4(data)) return "video/mp4";
    for (const auto& signature : kLateSignatures)
        if (matchesMasked(data, signature.pattern, signature.mask)) return signature.type;

    // The scan covers only the bytes after leading whitespace; a single binary byte anywhere there
    // makes the whole result binary.
    for (std::size_t i = firstNonWhitespace; i < data.size(); ++i)
        if (isBinaryByte(static_cast<unsigned char>(data[i]))) return kBinary;
    // Empty or all-whitespace input also ends here as plain text.
    return kPlainText;
}

}  // namespace kestrum::frame
