/*
 * Tests the multipart form reader end to end. Each fixture test builds a body from the helpers
 * below and feeds it to a MultipartParser. The body goes in whole, in fixed-size chunks or piece
 * by piece, and the test then checks the finished form: where file parts are held, the shared
 * value allowance, quoted-printable decoding and the rejection of malformed or hostile bodies. The
 * fixture points TMPDIR at a fresh directory for each test, so spillDirectory() lands there. Most
 * tests then require that directory to stay empty and the count of open descriptors to be
 * unchanged. Standalone tests cover the decoder, boundary extraction from a Content-Type and the
 * TMPDIR lookup.
 */
#include "frame/multipart.hpp"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum::frame {
namespace {

// Boundary shared by every builder and every parser here; each delimiter line in a body is "--"
// followed by it.
constexpr const char* kBoundary = "xYzZY";

// Lays out one part as delimiter line, header lines, the CRLF that ends the header block, content,
// and the CRLF that belongs to the next delimiter; each header line in headers must already end in
// CRLF.
std::string part(std::string_view headers, std::string_view content) {
    return "--" + std::string(kBoundary) + "\r\n" + std::string(headers) + "\r\n" + std::string(content) +
           "\r\n";
}

// A part with a name and no filename, which the parser files under the form's values.
std::string valuePart(std::string_view name, std::string_view content) {
    return part("Content-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n", content);
}

// A part with a filename, which goes to the form's files; each line in extraHeaders must end in
// CRLF and comes after the disposition line.
std::string filePart(std::string_view name, std::string_view fileName, std::string_view content,
                     std::string_view extraHeaders = "") {
    return part("Content-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" +
                    std::string(fileName) + "\"\r\n" + std::string(extraHeaders),
                content);
}

// The closing delimiter; the malformed cases show that a body lacking it is rejected.
std::string closing() {
    return "--" + std::string(kBoundary) + "--\r\n";
}

// Large content for the limit tests, made once: a pattern without line breaks, so a content taken from
// any offset starts differently and a lost or doubled byte shows.
std::string_view bigContent(std::uint64_t size, std::size_t offset = 0) {
    // The pattern repeats every 89 bytes, from '!' up to 'y', so it holds no CR or LF (byte 0 and
    // byte 89 are both '!'). It is sized to the value allowance plus 1000 so that small offsets
    // still leave allowance-sized views.
    static const std::string block = [] {
        std::string bytes(kMultipartValueAllowance + 1000, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('!' + i % 89);
        return bytes;
    }();
    // substr returns at most the bytes left after offset, so the view is shorter than size
    // whenever size runs past the block.
    return std::string_view(block).substr(offset, size);
}

// A body in pieces, so large contents are fed from bigContent without being copied into one string.
struct Body {
    // Owned delimiter and header lines; big contents stay outside as views.
    std::vector<std::string> texts;
    // An index is kept rather than a view into texts, because texts may reallocate as it grows and
    // short strings move their bytes along with them.
    std::vector<std::pair<std::size_t, std::string_view>> pieces;  // index into texts, or a view

    Body& text(std::string t) {
        texts.push_back(std::move(t));
        pieces.emplace_back(texts.size() - 1, std::string_view());
        return *this;
    }
    // Only the view is stored, so the content must outlive the Body and any parse of it.
    Body& raw(std::string_view content) {
        pieces.emplace_back(SIZE_MAX, content);
        return *this;
    }
    // Value part with its own delimiter and header lines; the trailing CRLF is the line end that
    // precedes the next delimiter.
    Body& value(std::string_view name, std::string_view content) {
        text("--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" +
             std::string(name) + "\"\r\n\r\n");
        return raw(content).text("\r\n");
    }
    // The filename is always the name plus ".bin", which the budget test checks as "file.bin".
    Body& file(std::string_view name, std::string_view content) {
        text("--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" +
             std::string(name) + "\"; filename=\"" + std::string(name) + ".bin\"\r\n\r\n");
        return raw(content).text("\r\n");
    }
    Body& close() { return text(closing()); }
    // SIZE_MAX marks a raw view; any other first entry selects the owned text.
    std::string_view piece(std::size_t i) const {
        return pieces[i].first == SIZE_MAX ? pieces[i].second : std::string_view(texts[pieces[i].first]);
    }
};

// Counts entries in /proc/self/fd, so it works only on Linux. The directory iterator holds a
// descriptor of its own while counting, so the counts are only compared with each other.
std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Reading moves the spill descriptor's offset, so a spilled file yields its content to one call
// only; a second call gets nothing back.
std::string contentOf(const FilePart& file) {
    if (file.inMemory()) return std::string(file.memory());
    std::string content;
    char block[65536];
    for (;;) {  // a plain read: the descriptor must stand at the first byte
        const auto n = ::read(file.spillFd(), block, sizeof block);
        // End of file and read errors both end the loop, so an error shows up as a short content
        // that the comparisons catch.
        if (n <= 0) break;
        content.append(block, static_cast<std::size_t>(n));
    }
    return content;
}

// Every test reads into its own empty TMPDIR, which must stay empty.
class MultipartTest : public ::testing::Test {
  protected:
    // mkdtemp rewrites the XXXXXX in place, so the pattern then names the directory it made.
    void SetUp() override {
        char pattern[] = "/tmp/kestrum-multipart-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // The old value is copied before setenv, which may invalidate the pointer getenv returned.
        const char* old = std::getenv("TMPDIR");
        oldTmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("TMPDIR", dir_.c_str(), 1);
    }
    // TMPDIR is restored first, then the directory is removed together with anything a failing
    // test left in it.
    void TearDown() override {
        if (oldTmpdir_)
            ::setenv("TMPDIR", oldTmpdir_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        std::filesystem::remove_all(dir_);
    }

    // chunk 0: the whole body in one feed.
    std::optional<MultipartForm> parse(std::string_view body, std::size_t chunk = 0) {
        // Each call makes a fresh parser that spills into the test's TMPDIR.
        MultipartParser parser(kBoundary, spillDirectory());
        // Chunk 0 becomes size+1, so a nonempty body goes in one feed. An empty body gets no feed
        // at all, and finish alone decides. With chunk 7, a 20-byte body is fed as 7, 7 and 6
        // bytes, because substr clamps the last one.
        if (chunk == 0) chunk = body.size() + 1;
        for (std::size_t at = 0; at < body.size(); at += chunk)
            if (!parser.feed(body.substr(at, chunk))) return std::nullopt;
        return parser.finish();
    }

    // Each piece is fed in slices of at most 65536 bytes, so the Body's piece boundaries are also
    // feed boundaries.
    std::optional<MultipartForm> parse(const Body& body) {
        MultipartParser parser(kBoundary, spillDirectory());
        for (std::size_t i = 0; i < body.pieces.size(); ++i)
            for (auto piece = body.piece(i); !piece.empty();
                 piece.remove_prefix(std::min<std::size_t>(piece.size(), 65536)))
                if (!parser.feed(piece.substr(0, 65536))) return std::nullopt;
        return parser.finish();
    }

    bool spillDirectoryEmpty() const { return std::filesystem::is_empty(dir_); }

    std::string dir_;
    std::optional<std::string> oldTmpdir_;
};

// The budget is inclusive: exactly kMultipartMemoryBudget bytes stays in memory, and one more
// spills.
TEST_F(MultipartTest, FilePartStaysInMemoryUpToTheBudgetAndSpillsBeyond) {
    for (const std::uint64_t size : {kMultipartMemoryBudget, kMultipartMemoryBudget + 1}) {
        SCOPED_TRACE(size);
        const auto content = bigContent(size);
        auto form = parse(Body().file("file", content).close());
        ASSERT_TRUE(form);
        const auto& file = form->files.at("file").at(0);
        EXPECT_EQ(file.inMemory(), size == kMultipartMemoryBudget);
        EXPECT_EQ(file.size, size);
        EXPECT_EQ(file.fileName, "file.bin");
        EXPECT_TRUE(contentOf(file) == content);
        EXPECT_TRUE(spillDirectoryEmpty());  // the spill file was unlinked as soon as it was made
    }
}

// The second content starts at offset 1, so an exchange of the two files would make the
// comparisons fail.
TEST_F(MultipartTest, SecondFileSpillsWhenTheRestOfTheBudgetIsTooSmall) {
    const auto first = bigContent(20000000, 0), second = bigContent(20000000, 1);
    auto form = parse(Body().file("f", first).file("f", second).close());
    ASSERT_TRUE(form);
    const auto& files = form->files.at("f");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_TRUE(files[0].inMemory());
    EXPECT_FALSE(files[1].inMemory());
    EXPECT_TRUE(contentOf(files[0]) == first);
    EXPECT_TRUE(contentOf(files[1]) == second);
}

// Two equal-named value parts share one allowance; a spilled file uses none of it, while in-memory
// file bytes do.
TEST_F(MultipartTest, ValueAllowanceIsSharedAndReachingZeroIsAllowed) {
    const auto spilled = bigContent(kMultipartMemoryBudget + 1);
    struct Case {
        const char* what;
        std::string_view fileBefore;  // file content ahead of the values
        std::uint64_t values;
        bool accepted;
    };
    // For example, 10 in-memory file bytes leave allowance−10 for values, which is accepted, while
    // allowance−9 is rejected.
    const Case cases[] = {
        {"values alone, exactly", {}, kMultipartValueAllowance, true},
        {"values alone, one more", {}, kMultipartValueAllowance + 1, false},
        {"beside a spilled file", spilled, kMultipartValueAllowance, true},
        {"beside a spilled file, one more", spilled, kMultipartValueAllowance + 1, false},
        {"after 10 bytes of file in memory", "0123456789", kMultipartValueAllowance - 10, true},
        {"after 10 bytes of file in memory, one more", "0123456789", kMultipartValueAllowance - 9, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The values are split across two parts, e.g. 7 bytes as 3 and 4, so only their sum can
        // reach the limit.
        const auto half = c.values / 2;
        Body body;
        if (!c.fileBefore.empty()) body.file("file", c.fileBefore);
        body.value("v", bigContent(half)).value("v", bigContent(c.values - half, 1)).close();
        // The count is taken before parsing and checked after form.reset, so descriptors that the
        // form owns have been released by then.
        const auto before = openDescriptors();
        auto form = parse(body);
        EXPECT_EQ(form.has_value(), c.accepted);
        if (form) {
            EXPECT_TRUE(form->values.at("v").at(1) == bigContent(c.values - half, 1));
        }
        form.reset();
        EXPECT_EQ(openDescriptors(), before);
        EXPECT_TRUE(spillDirectoryEmpty());
    }
}

// A part with no name carries a full allowance of content, yet the value after it may still use
// the whole allowance.
TEST_F(MultipartTest, NamelessPartsCountAgainstNothing) {
    const auto huge = bigContent(kMultipartValueAllowance);
    auto form = parse(Body()
                          .text("--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data\r\n\r\n")
                          .raw(huge)
                          .text("\r\n")
                          .value("v", huge)
                          .close());
    ASSERT_TRUE(form);
    EXPECT_EQ(form->values.size(), 1u);
    EXPECT_TRUE(form->files.empty());
}

// allowance−5 of values plus 10 in-memory file bytes overdraws by 5 and is still accepted, but any
// value after that, even an empty one, fails.
TEST_F(MultipartTest, FileInMemoryCanOverdrawTheAllowanceButNoValueMayFollow) {
    const auto values = bigContent(kMultipartValueAllowance - 5);
    EXPECT_TRUE(parse(Body().value("v", values).file("f", "0123456789").close()));
    EXPECT_FALSE(parse(Body().value("v", values).file("f", "0123456789").value("e", "").close()));
}

// The test expects the following. An empty filename makes a value, so "two" joins "v". Directory
// parts split by '/' are dropped, while backslashes stay. Parts with no name, a non-form-data
// disposition or no disposition at all are skipped. Header names and the disposition type are
// matched without case, and an unquoted name is read. The preamble and epilogue are ignored.
TEST_F(MultipartTest, PartsAreClassifiedByNameAndFileName) {
    const auto body =
        "preamble, ignored\r\n" + valuePart("v", "one") +
        part("Content-Disposition: form-data; name=\"v\"; filename=\"\"\r\n", "two") +
        filePart("doc", "dir/sub/report.txt", "report", "Content-Type: text/plain\r\n") +
        filePart("doc", "C:\\files\\b.txt", "b") +
        part("Content-Disposition: form-data; filename=\"nameless.txt\"\r\n", "skipped") +
        part("Content-Disposition: attachment; name=\"att\"\r\n", "skipped") +
        part("Content-Type: text/plain\r\n", "no disposition") +
        part("Content-Disposition: form-data; name=\"utf\"; filename*=UTF-8''na%C3%AFve.txt\r\n", "n") +
        part("content-disposition: FORM-DATA; NAME=lower\r\n", "3") + closing() + "epilogue, ignored";
    auto form = parse(body);
    ASSERT_TRUE(form);
    EXPECT_EQ(form->values.at("v"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(form->values.at("lower"), std::vector<std::string>{"3"});
    EXPECT_EQ(form->values.size(), 2u);
    ASSERT_EQ(form->files.size(), 2u);
    const auto& docs = form->files.at("doc");
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0].fileName, "report.txt");
    // Header lookup ignores case in the name.
    EXPECT_EQ(docs[0].header("content-type"), "text/plain");
    EXPECT_EQ(contentOf(docs[0]), "report");
    EXPECT_EQ(docs[1].fileName, "C:\\files\\b.txt");
    // filename* with a UTF-8 charset is percent-decoded to raw bytes and used as the file name.
    EXPECT_EQ(form->files.at("utf").at(0).fileName, "na\xc3\xafve.txt");
}

// Quoted-printable is decoded for file and value parts alike; base64 is left encoded.
TEST_F(MultipartTest, QuotedPrintableIsDecodedAndOtherEncodingsKeptAsSent) {
    const auto body =
        filePart("qp", "q.txt", "caf=C3=A9 =\r\nsoft=3d  \r\nend",
                 "Content-Transfer-Encoding: Quoted-Printable\r\n") +
        filePart("b64", "b.txt", "aGVsbG8=", "Content-Transfer-Encoding: base64\r\n") +
        part("Content-Disposition: form-data; name=\"v\"\r\nContent-Transfer-Encoding: quoted-printable\r\n",
             "a=3Db") +
        closing();
    auto form = parse(body);
    ASSERT_TRUE(form);
    const auto& qp = form->files.at("qp").at(0);
    EXPECT_EQ(contentOf(qp), "caf\xc3\xa9 soft=\r\nend");
    // The size counts decoded bytes. "caf" (3) + é (2) + blank (1); the soft break adds nothing;
    // "soft=" (5); the blanks before CRLF are dropped; "\r\n" (2) + "end" (3). That makes 16.
    EXPECT_EQ(qp.size, 16u);
    // Once the content is decoded, looking up the transfer-encoding header gives the empty string,
    // while base64 keeps its header.
    EXPECT_EQ(qp.header("Content-Transfer-Encoding"), "");
    const auto& b64 = form->files.at("b64").at(0);
    EXPECT_EQ(contentOf(b64), "aGVsbG8=");
    EXPECT_EQ(b64.header("Content-Transfer-Encoding"), "base64");
    EXPECT_EQ(form->values.at("v").at(0), "a=b");
}

// Feeding 1 to 4 bytes at a time splits escapes and soft breaks across decode calls; finish emits
// whatever the decoder still holds, e.g. a trailing "=4".
TEST(QuotedPrintableDecoder, DecodesTheSameInAnyChunking) {
    struct Case {
        const char* encoded;
        const char* decoded;
    };
    const Case cases[] = {
        {"a=3D=3db", "a==b"},  // lower-case hex is accepted
        {"soft=\r\nbreak=\nlf", "softbreaklf"},
        {"pad  \r\nline\t\nend  ", "pad\r\nline\nend"},  // transport padding before a line end goes
        {"in  side", "in  side"},
        {"=G1 = x =", "=G1 = x "},  // what is no escape stays literal; a final "=" is a soft break
        {"=4", "=4"},
        {"cr\ronly", "cr\ronly"},
        {"= \t\r\nx", "x"},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk = 1; chunk <= 4; ++chunk) {
            SCOPED_TRACE(std::string(c.encoded) + " in chunks of " + std::to_string(chunk));
            QuotedPrintableDecoder decoder;
            std::string out;
            const std::string_view encoded(c.encoded);
            for (std::size_t at = 0; at < encoded.size(); at += chunk)
                decoder.decode(encoded.substr(at, chunk), out);
            decoder.finish(out);
            EXPECT_EQ(out, c.decoded);
        }
    }
}

// Blanks and tabs after a delimiter or the closing delimiter are accepted. The "empty" part's
// header block is followed straight by the next delimiter, so its content is empty. A bare
// "--xYzZY--" with no line end is an empty form.
TEST_F(MultipartTest, ClosingRightAfterTheHeaderBlockAndPaddedBoundaries) {
    const std::string b = kBoundary;
    const auto body = "--" + b + " \t\r\nContent-Disposition: form-data; name=\"empty\"\r\n\r\n--" + b +
                      "\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\nx\r\n--" + b + "--  \r\n";
    auto form = parse(body);
    ASSERT_TRUE(form);
    EXPECT_EQ(form->values.at("empty"), std::vector<std::string>{""});
    EXPECT_EQ(form->values.at("v"), std::vector<std::string>{"x"});
    auto empty = parse("--" + b + "--");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->values.empty() && empty->files.empty());
}

// Every malformed case must fail, both whole and in 7-byte chunks, and must leave the descriptor
// count and the spill directory as they were.
TEST_F(MultipartTest, MalformedBodiesFailAndLeaveNothingOpen) {
    const std::string b = kBoundary;
    const std::string bigFile = filePart("file", "big", bigContent(kMultipartMemoryBudget + 100));
    struct Case {
        const char* what;
        std::string body;
    };
    // Among these: a lone LF or text after a delimiter, a header block over
    // kMultipartHeaderBlockLimit, and truncation anywhere, including inside the closing delimiter.
    const Case cases[] = {
        {"empty body", ""},
        {"no boundary at all", "just text\r\n"},
        {"no closing boundary", valuePart("v", "x")},
        {"no closing boundary after a spilled file", bigFile},
        {"garbage where a boundary was expected",
         valuePart("v", "x") + "--" + b + "\rgarbage\r\n" + closing()},
        {"line feed alone after a boundary",
         valuePart("v", "x") + "--" + b + "\n" + valuePart("w", "y") + closing()},
        {"text after the boundary on its line", bigFile + "--" + b + " x\r\n" + closing()},
        {"closing boundary followed by text", valuePart("v", "x") + "--" + b + "--x\r\n"},
        {"header line without colon", part("Content-Disposition form-data\r\n", "x") + closing()},
        {"header name with a blank", part("Content Disposition: form-data; name=v\r\n", "x") + closing()},
        {"folded line first", part(" name: v\r\n", "x") + closing()},
        {"header block too large",
         part("X-Long: " + std::string(kMultipartHeaderBlockLimit, 'h') + "\r\n", "x") + closing()},
        {"truncated in the header block", "--" + b + "\r\nContent-Disposition: form-data; name=\"v\"\r\n"},
        {"truncated mid-part", bigFile.substr(0, bigFile.size() - 1000)},
        {"truncated within the closing boundary", valuePart("v", "x") + "--" + b + "-"},
        {"bare delimiter at the end", valuePart("v", "x") + "--" + b},
    };
    for (const auto& c : cases) {
        for (const std::size_t chunk : {std::size_t{0}, std::size_t{7}}) {
            // Bodies over 100000 bytes are fed whole only.
            if (chunk && c.body.size() > 100000) continue;
            SCOPED_TRACE(std::string(c.what) + " chunk " + std::to_string(chunk));
            const auto before = openDescriptors();
            EXPECT_FALSE(parse(c.body, chunk));
            EXPECT_EQ(openDescriptors(), before);
            EXPECT_TRUE(spillDirectoryEmpty());
        }
    }
}

// Two spilled files hold two descriptors while reading goes on. A value over the allowance makes
// the feed fail, and both descriptors must be closed right then, before the parser is destroyed.
// finish after that failure also fails.
TEST_F(MultipartTest, FailedReadingClosesItsSpillFilesAtOnce) {
    const auto spilled = bigContent(kMultipartMemoryBudget + 1);
    MultipartParser parser(kBoundary, spillDirectory());
    const auto before = openDescriptors();
    ASSERT_TRUE(parser.feed(filePart("a", "a", spilled)));
    ASSERT_TRUE(parser.feed(filePart("b", "b", spilled)));
    EXPECT_EQ(openDescriptors(), before + 2);
    EXPECT_FALSE(parser.feed(valuePart("v", bigContent(kMultipartValueAllowance + 1))));
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_FALSE(parser.finish());
}

// The spill directory does not exist, so the first file over the budget cannot spill and its feed
// fails.
TEST_F(MultipartTest, SpillFileThatCannotBeCreatedFailsTheReading) {
    MultipartParser parser(kBoundary, dir_ + "/missing");
    EXPECT_FALSE(parser.feed(filePart("f", "f", bigContent(kMultipartMemoryBudget + 1))));
}

// Every chunk size from 1 to 40 must give the same values, file contents, headers and sizes as one
// whole feed.
TEST_F(MultipartTest, AnyChunkingGivesTheSameForm) {
    const std::string b = kBoundary;
    // Content that almost holds a delimiter, and delimiters split at every possible place.
    const auto body =
        "pre\r\n--" + b + "x\r\n" + valuePart("v", "a\r\n--" + b + "x\r\n--" + b + "-y\r") +
        filePart("f", "f.txt", "\r\r\n\r\n-" + std::string(300, 'z') + "\r\n--" + b.substr(0, 3)) +
        filePart("q", "q.txt", "x=3D=\r\ny  \r\nz", "Content-Transfer-Encoding: quoted-printable\r\n") +
        valuePart("v", "") + closing() + "epilogue";
    const auto whole = parse(body);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->values.at("v"), (std::vector<std::string>{"a\r\n--" + b + "x\r\n--" + b + "-y\r", ""}));
    EXPECT_EQ(contentOf(whole->files.at("q").at(0)), "x=y\r\nz");
    for (std::size_t chunk = 1; chunk <= 40; ++chunk) {
        SCOPED_TRACE(chunk);
        const auto chunked = parse(body, chunk);
        ASSERT_TRUE(chunked);
        EXPECT_EQ(chunked->values, whole->values);
        ASSERT_EQ(chunked->files.size(), whole->files.size());
        for (const auto& [name, files] : whole->files) {
            const auto& others = chunked->files.at(name);
            ASSERT_EQ(others.size(), files.size());
            for (std::size_t i = 0; i < files.size(); ++i) {
                EXPECT_EQ(contentOf(others[i]), contentOf(files[i]));
                EXPECT_EQ(others[i].headers, files[i].headers);
                EXPECT_EQ(others[i].size, files[i].size);
            }
        }
    }
}

// Both bodies must fail: one has 200000 empty values, the other one more spill than
// kMultipartSpillFileLimit allows.
TEST_F(MultipartTest, HostileBodiesAreBounded) {
    std::string manyValues;
    for (int i = 0; i < 200000; ++i) manyValues += valuePart("v", "");
    EXPECT_FALSE(
        parse(manyValues + closing()));  // empty values cost no allowance, but their bookkeeping does

    // The first file fills the memory budget exactly, so each following one-byte file has to
    // spill.
    std::string manySpills = filePart("fill", "fill", bigContent(kMultipartMemoryBudget));
    // The loop runs from 0 to the limit inclusive, i.e. limit+1 files; with a limit of 3 that
    // makes 4 spills.
    for (std::size_t i = 0; i <= kMultipartSpillFileLimit; ++i) manySpills += filePart("f", "f", "1");
    const auto before = openDescriptors();
    EXPECT_FALSE(parse(manySpills + closing()));
    EXPECT_EQ(openDescriptors(), before);
}

// The type and parameter name match without case, quotes are removed and surrounding blanks
// ignored. A missing or empty boundary, another subtype or a repeated boundary parameter gives
// nullopt.
TEST(MultipartBoundary, OnlyFormDataWithABoundary) {
    struct Case {
        const char* contentType;
        std::optional<std::string> boundary;
    };
    const Case cases[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"Multipart/Form-Data; BOUNDARY=\"a b\"", "a b"},
        {" multipart/form-data ;boundary=x ", "x"},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=\"\"", std::nullopt},
        {"multipart/mixed; boundary=abc", std::nullopt},
        {"application/x-www-form-urlencoded", std::nullopt},
        {"", std::nullopt},
        {"multipart/form-data; boundary=a; boundary=b", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(multipartBoundary(c.contentType), c.boundary) << c.contentType;
}

// An empty TMPDIR falls back to /tmp just as an unset one does. This test sits outside the
// fixture, so it saves and restores the variable itself; it stays unset if it was unset before.
TEST(SpillDirectory, FollowsTmpdir) {
    const char* old = std::getenv("TMPDIR");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", "/var/spill", 1);
    EXPECT_EQ(spillDirectory(), "/var/spill");
    ::setenv("TMPDIR", "", 1);
    EXPECT_EQ(spillDirectory(), "/tmp");
    ::unsetenv("TMPDIR");
    EXPECT_EQ(spillDirectory(), "/tmp");
    if (saved) ::setenv("TMPDIR", saved->c_str(), 1);
}

}  // namespace
}  // namespace kestrum::frame
