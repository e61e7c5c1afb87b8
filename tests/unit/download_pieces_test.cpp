// The pure pieces of the download: HTTP dates, the extension table, sniffing and Range parsing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "frame/byte_ranges.hpp"
#include "frame/http_date.hpp"
#include "frame/mime.hpp"
#include "frame/sniff.hpp"
#include "frame/static_files.hpp"

using namespace kestrum::frame;
using namespace std::string_literals;
using namespace std::string_view_literals;

namespace {

constexpr std::time_t kRfcExample = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// The epoch, a leap day and the last second of year 9999 test the calendar arithmetic and the
// four-digit year at both ends.
TEST(HttpDate, FormatsImfFixdate) {
    EXPECT_EQ(formatHttpDate(kRfcExample), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(formatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
    EXPECT_EQ(formatHttpDate(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT");
}

// The clock is read before and after, so the round trip through parseHttpDate holds even if the
// second ticks over in between; the size check fixes the format's constant width.
TEST(HttpDate, NowIsTheCurrentSecond) {
    const std::time_t before = std::time(nullptr);
    const auto now = parseHttpDate(httpDateNow());
    ASSERT_TRUE(now);
    EXPECT_GE(*now, before);
    EXPECT_LE(*now, std::time(nullptr));
    EXPECT_EQ(httpDateNow().size(), kHttpDateLength);
}

TEST(HttpDate, ParsesTheThreeForms) {
    struct Case {
        const char* text;
        std::time_t expected;
    };
    // The same instant is given in the comma form, the dashed two-digit-year form and the asctime
    // form, with a space-padded or zero-padded day. -31536000 is 365 days of 86400 seconds before
    // the epoch, so the year 69 maps to 1969.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", kRfcExample},
        {"Sunday, 06-Nov-94 08:49:37 GMT", kRfcExample},
        {"Sun Nov  6 08:49:37 1994", kRfcExample},
        {"Sun Nov 06 08:49:37 1994", kRfcExample},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"mon, 06 nov 1994 08:49:37 GMT", kRfcExample},  // names ignore case, the day name is not checked
        {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
        {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},  // two-digit years below 69 are 20xx
        {"Wednesday, 01-Jan-69 00:00:00 GMT", -31536000},
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        {"Sun, 06 Nov 1994 8:49:37 GMT", kRfcExample},  // a one-digit hour passes
    };
    for (const auto& c : cases) {
        const auto parsed = parseHttpDate(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

// The list covers a zone other than GMT, trailing text, a one-digit day in the comma form, an
// unknown month or day name, a two-digit year in the comma form, a day the month lacks, 1900 as a
// non-leap year, hour 24, minute or second 60, day zero and text in no accepted form.
TEST(HttpDate, RefusesOtherText) {
    const char* refused[] = {
        "",
        "Sun, 06 Nov 1994 08:49:37 UTC",
        "Sun, 06 Nov 1994 08:49:37 GMT ",
        "Sun, 6 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nox 1994 08:49:37 GMT",
        "Xyz, 06 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 94 08:49:37 GMT",
        "Sun, 30 Feb 2000 00:00:00 GMT",
        "Sun, 29 Feb 1900 00:00:00 GMT",
        "Sun, 06 Nov 1994 24:00:00 GMT",
        "Sun, 06 Nov 1994 08:60:00 GMT",
        "Sun, 06 Nov 1994 08:49:60 GMT",
        "Sun, 00 Nov 1994 08:49:37 GMT",
        "Sun Nov  6 08:49:37 1994 GMT",
        "1994-11-06T08:49:37Z",
        "784111777",
    };
    for (const char* text : refused) EXPECT_FALSE(parseHttpDate(text)) << text;
}

// Makes a fresh directory under the system temp path and removes the whole tree on destruction, so
// each table test reads only files it wrote.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrum-mime-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX suffix in the buffer itself, which is why the pattern lives
        // in a mutable string.
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string write(const std::string& name, const std::string& content) const {
        const auto file = path_ / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the path is returned.
        std::ofstream(file) << content;
        return file.string();
    }
    std::string missing() const { return (path_ / "missing").string(); }

  private:
    std::filesystem::path path_;
};

// A default table holds only built-in rows: lookup ignores the case of the extension, and an
// extension without a row, or an empty one, gives "".
TEST(MimeTable, BuiltInRowsAlone) {
    const MimeTable table;
    EXPECT_EQ(table.lookup(".png"), "image/png");
    EXPECT_EQ(table.lookup(".PNG"), "image/png");
    EXPECT_EQ(table.lookup(".js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(table.lookup(".avif"), "image/avif");
    EXPECT_EQ(table.lookup(".txt"), "");
    EXPECT_EQ(table.lookup(""), "");
}

TEST(MimeTable, GlobsFirstLineWinsAndBuiltInsStay) {
    TempDir dir;
    // Each line is weight:type:pattern, and only a *.ext pattern with a plain extension becomes a
    // row. Bracket, question-mark and star patterns, a bare name, an empty extension, a missing
    // weight, the comment and the malformed line are all dropped.
    const auto globs = dir.write("globs2",
                                 "# comment line\n"
                                 "50:text/plain:*.txt\n"
                                 "40:text/x-later:*.txt\n"
                                 "50:image/x-other-png:*.png\n"
                                 "50:text/x-csrc:*.[ch]\n"
                                 "50:application/x-q:*.q?\n"
                                 "50:application/x-star:*.*\n"
                                 "50:application/x-noglob:README\n"
                                 "not a line at all\n"
                                 "50:application/x-short:*.\n"
                                 ":application/x-noweight:*.nw\n"
                                 "50:text/x-c++src:*.C:cs\n"
                                 "50:text/plain; charset=latin1:*.lat\n"
                                 "50:application/x-gzip:*.gz\n");
    // This file is never read: once the globs file has loaded, the mime.types list is ignored, so
    // gz and txt keep their glob types.
    const auto unused = dir.write("mime.types", "application/x-from-types gz txt\n");
    const auto table = MimeTable::fromFiles({dir.missing(), globs}, {unused});
    // The first line for an extension wins, and a built-in row such as .png beats the file. A text
    // type without parameters gains "; charset=utf-8", while .lat keeps its own charset and
    // non-text types stay bare.
    EXPECT_EQ(table.lookup(".txt"), "text/plain; charset=utf-8");
    EXPECT_EQ(table.lookup(".TXT"), "text/plain; charset=utf-8");
    EXPECT_EQ(table.lookup(".png"), "image/png");
    EXPECT_EQ(table.lookup(".C"), "text/x-c++src; charset=utf-8");
    EXPECT_EQ(table.lookup(".c"), "text/x-c++src; charset=utf-8");  // found through the lower-case form
    EXPECT_EQ(table.lookup(".lat"), "text/plain; charset=latin1");
    EXPECT_EQ(table.lookup(".gz"), "application/x-gzip");
    for (auto skipped : {".[ch]", ".h", ".q?", ".*", ".", ".nw"})
        EXPECT_EQ(table.lookup(skipped), "") << skipped;
}

TEST(MimeTable, MimeTypesFilesOnlyWithoutGlobsAndLaterEntriesWin) {
    TempDir dir;
    const auto first = dir.write("first.types",
                                 "# type  extensions\n"
                                 "image/x-custom-png png\n"
                                 "text/x-first foo bar # baz\n"
                                 "application/x-lonely\n"
                                 "#application/x-commented qux\n");
    const auto second = dir.write("second.types", "  text/x-second\tfoo\n");
    // No globs file can be read here, so the mime.types files are read in order and a later entry
    // overrides an earlier one. Unlike the globs case, these rows replace the built-in .png.
    const auto table = MimeTable::fromFiles({dir.missing()}, {first, dir.missing(), second});
    EXPECT_EQ(table.lookup(".png"), "image/x-custom-png");
    EXPECT_EQ(table.lookup(".foo"), "text/x-second; charset=utf-8");
    EXPECT_EQ(table.lookup(".bar"), "text/x-first; charset=utf-8");
    // A # ends a line even in the middle, so baz is lost; the commented line adds no qux.
    EXPECT_EQ(table.lookup(".baz"), "");
    EXPECT_EQ(table.lookup(".qux"), "");
    EXPECT_EQ(table.lookup(".html"), "text/html; charset=utf-8");
}

// The extension comes from the last dot of the last path element, so a dot in a directory name
// gives no type.
TEST(MimeTable, ExtensionIsFromTheLastDot) {
    EXPECT_EQ(typeByExtension("a.tar.PNG"), "image/png");
    EXPECT_EQ(typeByExtension("index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(typeByExtension("noextension"), "");
    EXPECT_EQ(typeByExtension("dir.png/file"), "");
}

TEST(Sniff, Signatures) {
    struct Case {
        std::string data;
        std::string_view expected;
    };
    // This ftyp box gives video/mp4. The near copy below, which differs only in its last brand,
    // falls back to application/octet-stream, so the box header alone is not enough.
    const std::string mp4Box =
        "\x00\x00\x00\x18"
        "ftypisom\x00\x00\x02\x00"
        "isommp41"s;
    // Signatures are tested before the binary-byte check: 34 bytes of 0x01 would mark the data
    // binary, yet the marker at offset 34 still wins. ESC counts as text, unlike 0x01 and NUL.
    const Case cases[] = {
        {"", "text/plain; charset=utf-8"},
        {"hello, world\n", "text/plain; charset=utf-8"},
        {"plain\x1b[0m colour codes", "text/plain; charset=utf-8"},
        {"bin\x01"
         "ary",
         "application/octet-stream"},
        {"a\x00z"s, "application/octet-stream"},
        {"<!DOCTYPE html><html></html>", "text/html; charset=utf-8"},
        {" \t\r\n<HtMl>", "text/html; charset=utf-8"},
        {"<p class=x>", "text/html; charset=utf-8"},
        {"<!-- note -->", "text/html; charset=utf-8"},
        {"<pre>", "text/plain; charset=utf-8"},  // "<P" must be followed by a blank or ">"
        {"<html", "text/plain; charset=utf-8"},  // ends before the terminating byte
        {"  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"%PDF-1.7\n", "application/pdf"},
        {" %PDF-1.7\n", "text/plain; charset=utf-8"},  // binary signatures skip no white space
        {"%!PS-Adobe-3.0", "application/postscript"},
        {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
        {"\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
        {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
        {"GIF89a\x01\x00", "image/gif"},
        {"GIF87a", "image/gif"},
        {"\x89PNG\r\n\x1a\n\x00\x00"s, "image/png"},
        {"\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"BM\x00\x00"s, "image/bmp"},
        {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
        {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
        {"\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
        {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
        {"RIFF\x10\x00\x00\x00"
         "AVI LIST"s,
         "video/avi"},
        {"FORM\x00\x00\x00\x10"
         "AIFFCOMM"s,
         "audio/aiff"},
        {"ID3\x03\x00"s, "audio/mpeg"},
        {"OggS\x00\x02"s, "application/ogg"},
        {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
        {"\x1A\x45\xDF\xA3\x01"s, "video/webm"},
        {mp4Box, "video/mp4"},
        {"\x00\x00\x00\x18"
         "ftypisom\x00\x00\x02\x00"
         "isomavc1"s,
         "application/octet-stream"},
        {"wOFF\x00\x01"s, "font/woff"},
        {"wOF2\x00\x01"s, "font/woff2"},
        {"\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
        {"OTTO\x00\x10"s, "font/otf"},
        {"ttcf\x00\x01"s, "font/collection"},
        {std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
        {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
        {"PK\x03\x04\x14\x00"s, "application/zip"},
        {"Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
        {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
        {"\x00"
         "asm\x01\x00\x00\x00"s,
         "application/wasm"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sniffContentType(c.data), c.expected) << testing::PrintToString(c.data);
}

TEST(Sniff, LooksAtTheFirst512BytesOnly) {
    // The NUL at index 512 lies outside the window; at index 511 it is the last byte looked at and
    // marks the data binary.
    EXPECT_EQ(sniffContentType(std::string(512, 'a') + '\x00'), "text/plain; charset=utf-8");
    EXPECT_EQ(sniffContentType(std::string(511, 'a') + '\x00'), "application/octet-stream");
}

TEST(ByteRanges, Table) {
    using Outcome = RangeRequest::Outcome;
    struct Case {
        const char* header;
        std::uint64_t size;
        Outcome outcome;
        std::vector<ByteRange> ranges;
    };
    // A range is {start, length}. For a 1000-byte file, the suffix -100 is {900, 100}, an end past
    // the file is clipped so 990-2000 gives {990, 10}, and a suffix longer than the file covers
    // all of it. Items keep their order and are neither sorted nor merged, blanks and empty items
    // are skipped, and a leading + is accepted.
    const Case cases[] = {
        {"", 1000, Outcome::wholeFile, {}},
        {"bytes=0-99", 1000, Outcome::partial, {{0, 100}}},
        {"bytes=-100", 1000, Outcome::partial, {{900, 100}}},
        {"bytes=990-2000", 1000, Outcome::partial, {{990, 10}}},
        {"bytes=500-", 1000, Outcome::partial, {{500, 500}}},
        {"bytes=-5000", 1000, Outcome::partial, {{0, 1000}}},
        {"bytes=0-1,5-6", 1000, Outcome::partial, {{0, 2}, {5, 2}}},
        {"bytes= 0 - 1 , , 5-6 ,", 1000, Outcome::partial, {{0, 2}, {5, 2}}},
        {"bytes=5-6,0-1", 1000, Outcome::partial, {{5, 2}, {0, 2}}},
        {"bytes=5000-,0-1", 1000, Outcome::partial, {{0, 2}}},
        {"bytes=+5-6", 1000, Outcome::partial, {{5, 2}}},
        {"bytes=5000-", 1000, Outcome::noOverlap, {}},
        {"bytes=1000-1000", 1000, Outcome::noOverlap, {}},
        {"bytes=5000-x", 1000, Outcome::noOverlap, {}},  // an item past the end is dropped unread
        {"bytes=0-", 0, Outcome::noOverlap, {}},
        {"bytes=0-999, 0-999", 1000, Outcome::wholeFile, {}},
        {"bytes=,", 1000, Outcome::wholeFile, {}},
        {"items=0-1", 1000, Outcome::invalid, {}},
        {"Bytes=0-1", 1000, Outcome::invalid, {}},
        {"bytes=5", 1000, Outcome::invalid, {}},
        {"bytes=a-5", 1000, Outcome::invalid, {}},
        {"bytes=5-a", 1000, Outcome::invalid, {}},
        {"bytes=6-5", 1000, Outcome::invalid, {}},
        {"bytes=-", 1000, Outcome::invalid, {}},
        {"bytes=--5", 1000, Outcome::invalid, {}},
        {"bytes=0-1,x", 1000, Outcome::invalid, {}},
        {"bytes=5000-,x", 1000, Outcome::invalid, {}},
        {"bytes=0-99999999999999999999", 1000, Outcome::invalid, {}},
        {"bytes=0x10-20", 1000, Outcome::invalid, {}},
    };
    // Items starting past the end are dropped, and if none remain the outcome is noOverlap, as for
    // any range of an empty file. Two full-file items, or no items at all, fall back to wholeFile.
    // One malformed item makes the whole header invalid, even after a dropped item, and so do a
    // wrong or capitalised unit, an overflowing number and hex digits.
    for (const auto& c : cases) {
        const auto parsed = parseRange(c.header, c.size);
        EXPECT_EQ(parsed.outcome, c.outcome) << c.header;
        EXPECT_EQ(parsed.ranges, c.ranges) << c.header;
    }
}

TEST(ByteRanges, ContentRange) {
    // The written end is start + length - 1, so {990, 10} ends at 999.
    EXPECT_EQ(contentRange({0, 100}, 1000), "bytes 0-99/1000");
    EXPECT_EQ(contentRange({990, 10}, 1000), "bytes 990-999/1000");
}

TEST(ServedPath, CleaningStaysUnderTheRoot) {
    struct Case {
        const char* path;
        const char* cleaned;
    };
    // Each result begins with '/', repeated slashes and '.' elements vanish, and '..' removes the
    // element before it but stops at the root, so /../../etc/passwd becomes /etc/passwd. Names
    // that merely contain dots stay.
    const Case cases[] = {
        {"", "/"},
        {"/", "/"},
        {"a.png", "/a.png"},
        {"/img/a.png/", "/img/a.png"},
        {"//img///a.png", "/img/a.png"},
        {"/./img/./a.png", "/img/a.png"},
        {"/img/../a.png", "/a.png"},
        {"/../../etc/passwd", "/etc/passwd"},
        {"/..", "/"},
        {"/a/b/../../..", "/"},
        {"/.hidden/..x/x..", "/.hidden/..x/x.."},
        {"/a/...", "/a/..."},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanServedPath(c.path), c.cleaned) << c.path;

    std::string joined = "./uploads";
    // The request path is cleaned on its own before it is appended, so its extra '..' elements
    // cannot climb out of ./uploads, and the base is left as written.
    appendCleanServedPath(joined, "/img/../../../x/./y/");
    EXPECT_EQ(joined, "./uploads/x/y");
}

// Trailing slashes are dropped before the last element is taken; the root gives "/", the empty
// path gives ".", and ".." is returned without being resolved.
TEST(ServedPath, LastElement) {
    EXPECT_EQ(lastPathElement("/img"), "img");
    EXPECT_EQ(lastPathElement("/img/a.png/"), "a.png");
    EXPECT_EQ(lastPathElement("/"), "/");
    EXPECT_EQ(lastPathElement(""), ".");
    EXPECT_EQ(lastPathElement("/img/.."), "..");
}

}  // namespace
