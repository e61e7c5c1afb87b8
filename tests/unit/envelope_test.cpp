#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "frame/envelope_json.hpp"
#include "storage/replies.hpp"

namespace kestrum::frame {
namespace {

namespace reply = storage::reply;

// The length is the whole body in bytes: with a three-digit code and an empty message the frame is
// 21 bytes, so 33 leaves 12 bytes of message.
struct TableReply {
    std::int64_t code;
    std::string_view msg;
    std::size_t length;
};

// Every envelope the operations send; 9 bytes per CJK-free frame plus 3 per character of the message.
const TableReply kTable[] = {
    {402, reply::SignatureExpired, 33}, {402, reply::SignatureMismatch, 39},
    {402, reply::FileNotReceived, 39},  {402, reply::FileNotCreated, 39},
    {402, reply::FolderNotCreated, 42}, {402, reply::FileUnreadable, 39},
    {402, reply::UploadFailed, 39},     {200, reply::Uploaded, 39},
    {402, reply::RemoveFailed, 39},     {200, reply::Removed, 39},
};

TEST(Envelope, EncodesEveryReplyOfTheTableWithRawUtf8) {
    for (const auto& r : kTable) {
        const std::string body = encodeEnvelope(r.code, r.msg);
        EXPECT_EQ(body, "{\"code\":" + std::to_string(r.code) + ",\"msg\":\"" + std::string(r.msg) + "\"}");
        EXPECT_EQ(body.size(), r.length) << r.msg;
    }
}

TEST(Envelope, ExpiryReplyBytes) {
    const std::string body = encodeEnvelope(402, reply::SignatureExpired);
    EXPECT_EQ(body, "{\"code\":402,\"msg\":\"\xE7\xAD\xBE\xE5\x90\x8D\xE8\xBF\x87\xE6\x9C\x9F\"}");
    // The text {"code":402,"msg":" is 19 bytes long, so the first three-byte character of the
    // message starts at offset 19.
    EXPECT_EQ(body.substr(19, 3), "\xE7\xAD\xBE");
}

TEST(Envelope, WritesCodesInPlainDecimal) {
    EXPECT_EQ(encodeEnvelope(0, ""), R"({"code":0,"msg":""})");
    EXPECT_EQ(encodeEnvelope(-1, "x"), R"({"code":-1,"msg":"x"})");
    // INT64_MIN has no positive counterpart, so this pins a path that prints it without negating
    // the value first.
    EXPECT_EQ(encodeEnvelope(INT64_MIN, ""), R"({"code":-9223372036854775808,"msg":""})");
    EXPECT_EQ(encodeEnvelope(INT64_MAX, ""), R"({"code":9223372036854775807,"msg":""})");
}

TEST(Envelope, EscapesStrings) {
    struct Case {
        std::string_view msg;
        std::string_view encoded;  // the JSON string without its quotes
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        {R"(a"b\c)", R"(a\"b\\c)"},
        {"\n\r\t", R"(\n\r\t)"},
        {"\x00\x01\x08\x0c\x1f"sv, R"(\u0000\u0001\u0008\u000c\u001f)"},
        {"<a href=x>&amp;</a>", R"(\u003ca href=x\u003e\u0026amp;\u003c/a\u003e)"},
        {"\x7f/' ~", "\x7f/' ~"},  // DEL, slash and quote stay raw
        {"a\xE2\x80\xA8"
         "b\xE2\x80\xA9",
         R"(a\u2028b\u2029)"},
        {"\xE2\x80\xAA\xEF\xBF\xBD\xF0\x9F\x98\x80",
         "\xE2\x80\xAA\xEF\xBF\xBD\xF0\x9F\x98\x80"},  // valid, raw
        {"\xFF", R"(\ufffd)"},
        {"a\x80z", R"(a\ufffdz)"},        // a stray continuation byte
        {"\xE7\xAD", R"(\ufffd\ufffd)"},  // a cut sequence, byte by byte
        {"\xE7\xAD"
         "a",
         R"(\ufffd\ufffda)"},
        {"\xC0\xAF", R"(\ufffd\ufffd)"},                      // overlong "/"
        {"\xE0\x80\xAF", R"(\ufffd\ufffd\ufffd)"},            // overlong, three bytes
        {"\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},            // a surrogate
        {"\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // above U+10FFFF
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},             // U+10FFFF itself
        {"\xE2\x80<", R"(\ufffd\ufffd\u003c)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encodeEnvelope(402, c.msg), "{\"code\":402,\"msg\":\"" + std::string(c.encoded) + "\"}")
            << testing::PrintToString(std::string(c.msg));
}

}  // namespace
}  // namespace kestrum::frame
