#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "auth/form_fill.hpp"
#include "auth/query.hpp"

namespace kestrum::auth {
namespace {

struct FillCase {
    const char* query;
    SSO expected;
};

// The upload's query fill: what a record holds after each query string.
const FillCase kQueryFills[] = {
    {"appkey=k1&date=999&file_path=uploads/x.png&sign=abc", {"k1", 999, "uploads/x.png", "abc"}},
    {"", {}},
    {"appkey=a&appkey=b", {"a", 0, "", ""}},                       // the first value wins
    {"date=&file_path=p&sign=s", {"", 0, "p", "s"}},               // an empty date is 0 and the fill goes on
    {"appkey=k&date&file_path=p&sign=s", {"k", 0, "p", "s"}},      // a bare key is the empty value
    {"appkey=k&date=12abc&file_path=p&sign=s", {"k", 0, "", ""}},  // a bad date stops the fill there
    {"date=%2B5&sign=s", {"", 5, "", "s"}},
    {"date=+5&sign=s", {"", 0, "", ""}},  // "+" decodes to a blank: " 5" is no integer
    {"date=-5&sign=s", {"", -5, "", "s"}},
    {"date=007", {"", 7, "", ""}},
    {"date=9223372036854775807", {"", INT64_MAX, "", ""}},
    {"date=9223372036854775808&sign=s", {"", 0, "", ""}},
    {"date=-9223372036854775808", {"", INT64_MIN, "", ""}},
    {"date=-9223372036854775809&sign=s", {"", 0, "", ""}},
    {"x=1;y=2&appkey=k&sign=s", {"k", 0, "", "s"}},  // the ";" piece is dropped, the rest used
    {"appkey=%zz&sign=s", {"", 0, "", "s"}},         // so is a piece with a malformed escape
    {"AppKey=k&file%5Fpath=p", {"", 0, "p", ""}},    // keys are exact bytes after decoding
    {"appkey=a+b%20c&file_path=%E4%B8%8A/%2F", {"a b c", 0, "\xE4\xB8\x8A//", ""}},
    {"&&appkey=k&&", {"k", 0, "", ""}},
    {"sign==x=", {"", 0, "", "=x="}},        // only the first "=" splits
    {"appkey=%20k%20", {" k ", 0, "", ""}},  // no trimming
};

TEST(QueryFill, FillsTheRecordFromTheQueryString) {
    for (const auto& c : kQueryFills) {
        SSO record;
        fillFromQuery(c.query, record);
        EXPECT_EQ(record.Appkey, c.expected.Appkey) << c.query;
        EXPECT_EQ(record.Date, c.expected.Date) << c.query;
        EXPECT_EQ(record.FilePath, c.expected.FilePath) << c.query;
        EXPECT_EQ(record.Sign, c.expected.Sign) << c.query;
    }
}

TEST(QueryFill, ReportsAFaultOnlyForABadDate) {
    SSO record;
    EXPECT_TRUE(fillFromQuery("x=1;y=2&appkey=%zz&sign=s", record));
    EXPECT_FALSE(fillFromQuery("date=12abc", record));
}

TEST(QueryDecoding, MarksDroppedPiecesFaulty) {
    struct Case {
        const char* query;
        bool faulty;
    };
    const Case cases[] = {
        {"a=1&b=2", false}, {"", false},    {"&&", false}, {"a=1;b=2", true}, {"a;", true},
        {"a=%zz", true},    {"a=%4", true}, {"%=1", true}, {"a=100%", true},  {"a=%41%42", false},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeQuery(c.query).faulty, c.faulty) << c.query;
}

TEST(QueryDecoding, KeepsEveryValueInOrder) {
    const auto decoded = decodeQuery("k=1&x=%3D&k=2&k&%6B=3&a=1%3Bb=2");
    EXPECT_FALSE(decoded.faulty);
    const ValueMap expected = {{"k", {"1", "2", "", "3"}}, {"x", {"="}}, {"a", {"1;b=2"}}};
    EXPECT_EQ(decoded.values, expected);
}

TEST(DateGrammar, AcceptsOneSignAndDigitsOnly) {
    EXPECT_EQ(parseDate("+5"), 5);
    EXPECT_EQ(parseDate("-0"), 0);
    EXPECT_EQ(parseDate("0009"), 9);
    for (const char* bad :
         {"", "+", "-", "--5", "+-5", "-+5", " 5", "5 ", "1_000", "1.0", "1e3", "0x10", "５"})
        EXPECT_EQ(parseDate(bad), std::nullopt) << bad;
}

TEST(FormValueFill, ABlockedKeyEndsTheFillAtItsField) {
    const ValueMap values = {{"appkey", {"k"}}, {"date", {"5"}}, {"file_path", {"p"}}, {"sign", {"s"}}};
    const auto blocking = [](std::string_view name) {
        return [name](std::string_view key) { return key == name; };
    };

    SSO signBlocked;
    EXPECT_FALSE(fillFromValues(values, signBlocked, blocking("sign")));
    EXPECT_EQ(signBlocked, (SSO{"k", 5, "p", ""}));

    SSO appkeyBlocked;
    EXPECT_FALSE(fillFromValues(values, appkeyBlocked, blocking("appkey")));
    EXPECT_EQ(appkeyBlocked, SSO{});

    // A blocked key stops the fill even when no value was given under it.
    SSO absentBlocked;
    EXPECT_FALSE(fillFromValues({{"appkey", {"k"}}, {"sign", {"s"}}}, absentBlocked, blocking("date")));
    EXPECT_EQ(absentBlocked, (SSO{"k", 0, "", ""}));

    SSO unblocked;
    EXPECT_TRUE(fillFromValues(values, unblocked, blocking("file")));
    EXPECT_EQ(unblocked, (SSO{"k", 5, "p", "s"}));
}

TEST(FormValueFill, AbsentKeysLeaveFieldsUnchanged) {
    SSO record{"old", 7, "path", "sig"};
    EXPECT_TRUE(fillFromValues({{"sign", {"new"}}}, record));
    EXPECT_EQ(record, (SSO{"old", 7, "path", "new"}));
}

}  // namespace
}  // namespace kestrum::auth
