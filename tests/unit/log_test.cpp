/*
 * Checks formatLogLine: the prefix comes first, then a 20-byte "YYYY/MM/DD HH:MM:SS " stamp and
 * the message. A newline is added only when the message does not already end in one.
 */
#include "frame/log.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace kestrum::frame {
namespace {

TEST(Log, LineIsDateTimeBlankMessageAndOneNewline) {
    const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    const struct {
        std::string prefix;
        std::string message;
        std::string tail;
    } cases[] = {
        {"", "系统启动成功", "系统启动成功\n"},
        {"", "already ended\n", "already ended\n"},
        {"", "", "\n"},
        {"", "two\n\n", "two\n\n"},
        {"\n\n\x1b[31m", "report\n\x1b[0m", "report\n\x1b[0m\n"},
    };
    for (const auto& c : cases) {
        const std::string line = formatLogLine(c.prefix, c.message);
        // The stamp is 4+1+2+1+2+1+2+1+2+1+2+1 = 20 bytes, trailing blank included.
        ASSERT_GE(line.size(), c.prefix.size() + 20) << line;
        EXPECT_EQ(line.substr(0, c.prefix.size()), c.prefix);
        EXPECT_TRUE(std::regex_match(line.substr(c.prefix.size(), 20), stamp)) << line;
        EXPECT_EQ(line.substr(c.prefix.size() + 20), c.tail);
    }
}

}  // namespace
}  // namespace kestrum::frame
