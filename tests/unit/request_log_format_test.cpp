/*
 * Tests the request-log helpers: how a latency is written as text, how a path is quoted and
 * escaped, how the client address is chosen from the peer and the forwarding headers, and the full
 * log line with and without terminal colour codes. Each table-driven case prints its input when it
 * fails. The log-line tests share a fixture that pins TZ to UTC and restores it afterwards, so the
 * printed time does not depend on the machine.
 */
#include "frame/request_log_format.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace kestrum::frame {
namespace {

using namespace std::chrono_literals;

// Below a second, the unit follows the size (ns, µs, ms or s) and trailing fraction zeros are
// dropped, so 1500us gives 1.5ms. From a minute up, hours, minutes and seconds are written out
// with zero parts kept, as in 1h0m0s. Zero gives 0s, and a negative latency gets a leading minus.
TEST(RequestLogFormat, LatencyText) {
    const struct {
        std::chrono::nanoseconds latency;
        const char* text;
    } cases[] = {
        {0ns, "0s"},
        {1ns, "1ns"},
        {999ns, "999ns"},
        {1us, "1µs"},
        {12345ns, "12.345µs"},
        {1500us, "1.5ms"},
        {1234567ns, "1.234567ms"},
        {1s, "1s"},
        {2500ms, "2.5s"},
        {1000000001ns, "1.000000001s"},
        {59s + 999999999ns, "59.999999999s"},
        {90s, "1m30s"},
        {1h, "1h0m0s"},
        {1h + 3s, "1h0m3s"},
        {100h + 2min + 3500ms, "100h2m3.5s"},
        {-1500us, "-1.5ms"},
    };
    // The nanosecond count is printed so that a failing row can be found.
    for (const auto& c : cases) EXPECT_EQ(formatLatency(c.latency), c.text) << c.latency.count();
}

TEST(RequestLogFormat, PathQuoting) {
    EXPECT_EQ(quoteLogPath("/uploads/a b.txt?x=1"), "\"/uploads/a b.txt?x=1\"");
    EXPECT_EQ(quoteLogPath("/上传/文件.png"), "\"/上传/文件.png\"");
    EXPECT_EQ(quoteLogPath("/a\"b\\c"), "\"/a\\\"b\\\\c\"");
    EXPECT_EQ(quoteLogPath("/\a\b\f\n\r\t\v"), "\"/\\a\\b\\f\\n\\r\\t\\v\"");
    // The explicit length of 4 is needed because the embedded NUL would end a plain C string
    // literal early.
    EXPECT_EQ(quoteLogPath(std::string_view("/\x00\x1b\x7f", 4)), "\"/\\x00\\x1b\\x7f\"");
    // Bytes that are not UTF-8 (a lone continuation byte, an overlong slash, a surrogate) one by one.
    EXPECT_EQ(quoteLogPath("/\x80\xc0\xaf\xed\xa0\x80"), "\"/\\x80\\xc0\\xaf\\xed\\xa0\\x80\"");
    EXPECT_EQ(quoteLogPath("/\u0085\u00a0\u200b\ufeff"), "\"/\\u0085\\u00a0\\u200b\\ufeff\"");
    EXPECT_EQ(quoteLogPath("/\U0010fffd"), "\"/\\U0010fffd\"");
    EXPECT_EQ(quoteLogPath("/😀é"), "\"/😀é\"");
}

TEST(RequestLogFormat, ClientAddress) {
    const struct {
        const char* peer;
        bool v4;
        const char* forwardedFor;
        const char* realIp;
        const char* client;
    } cases[] = {
        {"10.0.0.2", true, "", "", "10.0.0.2"},
        {"10.0.0.2", true, "1.2.3.4, 5.6.7.8", "", "1.2.3.4"},
        {"10.0.0.2", true, " 1.2.3.4 ,\t5.6.7.8", "", "1.2.3.4"},
        {"10.0.0.2", true, "2001:db8::1,1.2.3.4", "", "2001:db8::1"},
        {"10.0.0.2", true, "1.2.3.4, junk", "", "10.0.0.2"},
        {"10.0.0.2", true, "1.2.3.4, junk", "9.9.9.9", "9.9.9.9"},
        {"10.0.0.2", true, "1.2.3.4,", "", "10.0.0.2"},
        {"10.0.0.2", true, "", "9.9.9.9", "9.9.9.9"},
        {"10.0.0.2", true, "01.2.3.4", "", "10.0.0.2"},
        {"10.0.0.2", true, "fe80::1%eth0", "", "10.0.0.2"},
        {"::ffff:10.0.0.2", false, "1.2.3.4", "", "1.2.3.4"},  // an IPv4 client on a dual-stack socket
        {"::1", false, "1.2.3.4", "9.9.9.9", "::1"},
        {"2001:DB8:0:0:1:0:0:1", false, "1.2.3.4", "", "2001:db8::1:0:0:1"},
        {"0:0:0:0:0:0:102:304", false, "", "", "::102:304"},
        {"", true, "1.2.3.4", "", ""},
        {"not-an-address", true, "1.2.3.4", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clientAddress(c.peer, c.v4, c.forwardedFor, c.realIp), c.client)
            << c.peer << " / " << c.forwardedFor << " / " << c.realIp;
    }
}

class RequestLogLine : public ::testing::Test {
  protected:
    // tzset makes the C library reread TZ after setenv; without it the old zone could still be
    // used.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // The value is copied because the pointer from getenv may not survive the setenv that
        // follows.
        savedTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // With no saved value, TZ is unset rather than set to empty, so later tests see the same
    // environment as before.
    void TearDown() override {
        if (savedTz_) {
            setenv("TZ", savedTz_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    static RequestLogFields fields() {
        RequestLogFields f;
        f.end = std::chrono::system_clock::from_time_t(1700000000);  // 2023/11/14 22:13:20 UTC
        f.status = 200;
        f.latency = 12345ns;
        f.clientAddress = "127.0.0.1";
        f.method = "GET";
        f.path = "/uploads/a.txt";
        return f;
    }

  private:
    std::optional<std::string> savedTz_;
};

// The latency is right-aligned in 13 characters ("12.345µs" gets 5 spaces) and the client in 15 (9
// characters plus 6 spaces). Each sits after one separating space, and the method is padded to 7.
TEST_F(RequestLogLine, WithoutColours) {
    EXPECT_EQ(formatRequestLogLine(fields(), false),
              "[KESTRUM] 2023/11/14 - 22:13:20 | 200 |      12.345µs |       127.0.0.1 | GET      "
              "\"/uploads/a.txt\"\n");
}

TEST_F(RequestLogLine, WithColoursQueryAndPrivateErrors) {
    auto f = fields();
    f.status = 404;
    f.method = "DELETE";
    f.latency = 1min + 1s + 999ms;  // above a minute: whole seconds
    f.clientAddress = "2001:db8::1234:5678:9abc";
    f.rawQuery = "a=1";
    // Each private error goes on its own line after the request line, numbered with two digits
    // from 01. The query is joined to the path with "?".
    f.privateErrors = {"write tcp: broken pipe", "second"};
    EXPECT_EQ(
        formatRequestLogLine(f, true),
        "[KESTRUM] 2023/11/14 - 22:13:20 |\x1b[90;43m 404 \x1b[0m|          1m1s | 2001:db8::1234:5678:9abc |"
        "\x1b[97;41m DELETE  \x1b[0m \"/uploads/a.txt?a=1\"\n"
        "Error #01: write tcp: broken pipe\n"
        "Error #02: second\n");
}

// The colour depends on the status range, with 199 getting the same code as 500. Method matching
// is case-sensitive: "get" gets only the reset code.
TEST_F(RequestLogLine, ColoursByStatusAndMethod) {
    const struct {
        int status;
        const char* method;
        const char* statusColour;
        const char* methodColour;
    } cases[] = {
        {299, "POST", "\x1b[97;42m", "\x1b[97;46m"},    {301, "HEAD", "\x1b[90;47m", "\x1b[97;45m"},
        {499, "PUT", "\x1b[90;43m", "\x1b[90;43m"},     {500, "PATCH", "\x1b[97;41m", "\x1b[97;42m"},
        {199, "OPTIONS", "\x1b[97;41m", "\x1b[90;47m"}, {200, "get", "\x1b[97;42m", "\x1b[0m"},
    };
    for (const auto& c : cases) {
        auto f = fields();
        f.status = c.status;
        f.method = c.method;
        const std::string line = formatRequestLogLine(f, true);
        // The search includes the bars on both sides and the reset code, so it checks that the
        // colour covers exactly the padded status cell.
        EXPECT_NE(line.find(std::string("|") + c.statusColour + " " + std::to_string(c.status) + " \x1b[0m|"),
                  std::string::npos)
            << line;
        EXPECT_NE(line.find(std::string("|") + c.methodColour + " " + c.method), std::string::npos) << line;
    }
}

// The widths are minimums: a longer status, latency or method makes the line longer and is never
// cut. µ counts as one character, not two bytes.
TEST_F(RequestLogLine, WidthsCountCharactersAndNeverCut) {
    auto f = fields();
    f.latency = 100h;
    f.method = "VERYLONGMETHOD";
    f.status = 1000;
    EXPECT_EQ(formatRequestLogLine(f, false),
              "[KESTRUM] 2023/11/14 - 22:13:20 | 1000 |      100h0m0s |       127.0.0.1 | VERYLONGMETHOD  "
              "\"/uploads/a.txt\"\n");
}

}  // namespace
}  // namespace kestrum::frame
