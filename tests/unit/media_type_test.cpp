/*
 * Tests parseMediaType and parseContentDisposition. Each splits a header value into a lower-cased
 * type or disposition and a MediaParams list of name and value pairs, with names lower-cased and
 * values kept as written. The content-disposition parser also decodes extended filename* values
 * and joins numbered continuations into one parameter under the plain name. A malformed value, or
 * a duplicate name in any letter case, makes the whole parse fail.
 */
#include "frame/media_type.hpp"

#include <gtest/gtest.h>

namespace kestrum::frame {
namespace {

TEST(ParseMediaType, ReadsTypeAndParameters) {
    struct Case {
        const char* value;
        const char* type;
        MediaParams params;
    };
    const Case cases[] = {
        {"multipart/form-data; boundary=abc", "multipart/form-data", {{"boundary", "abc"}}},
        {"Multipart/Form-Data; Boundary=AbC",
         "multipart/form-data",
         {{"boundary", "AbC"}}},  // values keep case
        {"  text/plain  ", "text/plain", {}},
        {"text/plain;", "text/plain", {}},  // a trailing ";" is tolerated
        {"text/plain ; a = b ;b=\"\"", "text/plain", {{"a", "b"}, {"b", ""}}},
        {"text/plain; q=\"a \\\"quoted\\\" \\\\ text\"", "text/plain", {{"q", "a \"quoted\" \\ text"}}},
        {"text/plain; p=\"C:\\dir\\f.txt\"",
         "text/plain",
         {{"p", "C:\\dir\\f.txt"}}},  // unescaped Windows path
        {"text/plain; s=\"a;b=c\"", "text/plain", {{"s", "a;b=c"}}},
        {"application/vnd.x+json; charset=utf-8", "application/vnd.x+json", {{"charset", "utf-8"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto parsed = parseMediaType(c.value);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->type, c.type);
        EXPECT_EQ(parsed->params, c.params);
    }
}

TEST(ParseMediaType, RefusesMalformedValues) {
    const char* cases[] = {
        "",
        "text",
        "text/",
        "/plain",
        "text /plain",
        "text/plain/x",
        "text/pl ain",
        "text/plain; charset",
        "text/plain; =x",
        "text/plain; a=",
        "text/plain; a=\"unterminated",
        "text/plain; a=b c",
        "text/plain; a=1; A=2",  // duplicate names, in any case
        "text/plain; ; a=1",
        "text/plain; a=\"line\r\nbreak\"",
        "text/plain; a=b@c",
    };
    for (const char* value : cases) EXPECT_FALSE(parseMediaType(value)) << value;
}

TEST(ParseContentDisposition, ReadsDispositionAndFileNames) {
    struct Case {
        const char* value;
        const char* disposition;
        MediaParams params;
    };
    // A utf-8 filename* (the charset in any case) is percent-decoded and replaces a plain
    // filename. A filename* in another charset is ignored, and a bad escape drops the parameter
    // altogether. Numbered parts are joined in order, and only the starred parts are decoded.
    const Case cases[] = {
        {"form-data; name=\"file\"; filename=\"a b.txt\"",
         "form-data",
         {{"name", "file"}, {"filename", "a b.txt"}}},
        {"Form-Data; NAME=x", "form-data", {{"name", "x"}}},
        {"attachment", "attachment", {}},
        {"form-data; name=f; filename*=UTF-8''na%C3%AFve%20x.txt",
         "form-data",
         {{"name", "f"}, {"filename", "na\xc3\xafve x.txt"}}},
        {"form-data; filename=\"plain.txt\"; filename*=utf-8''better.txt",
         "form-data",
         {{"filename", "better.txt"}}},
        {"form-data; filename=\"plain.txt\"; filename*=iso-8859-1''x.txt",
         "form-data",
         {{"filename", "plain.txt"}}},
        {"form-data; filename*=utf-8''bad%zz", "form-data", {}},
        {"form-data; title*0=\"a \"; title*1*=%C3%A9; title*2=c",
         "form-data",
         {{"title",
           "a \xc3\xa9"
           "c"}}},
        {"form-data; title*0*=us-ascii'en'x%20y", "form-data", {{"title", "x y"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto parsed = parseContentDisposition(c.value);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->first, c.disposition);
        EXPECT_EQ(parsed->second, c.params);
    }
    // A duplicate name, a missing disposition, a missing ';' and a starred name with nothing
    // before the '*' each make the parse fail.
    EXPECT_FALSE(parseContentDisposition("form-data; name=a; name=b"));
    EXPECT_FALSE(parseContentDisposition("; name=a"));
    EXPECT_FALSE(parseContentDisposition("form-data name=a"));
    EXPECT_FALSE(parseContentDisposition("form-data; *0=a"));
}

}  // namespace
}  // namespace kestrum::frame
