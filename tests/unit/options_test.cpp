/*
 * Tests readOptions, usageListing and hideSecretArgument. Each case builds a writable argv with
 * Argv, reads it, and checks the outcome kind, exit status and diagnostics, plus the host, port,
 * token and debug settings. The usage listing is compared byte for byte, and every Help or Error
 * outcome must carry it, with errors adding a one-line message first. The cases pin down the flag
 * grammar: one or two dashes, "=" values, a boolean -d that takes no separate value, port literals
 * with base prefixes and underscores, and reading that stops at the first word that is not a flag.
 */
#include "cli/options.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace kestrum::cli {
namespace {

using Kind = OptionsOutcome::Kind;

// One entry per flag: its type word and default value, then the indented help text. -d has no type
// word.
const std::string kUsage =
    "Usage of kestrum:\n"
    "  -d\t是否开启debug模式 示例: -d true \n"
    "  -h string\n"
    "    \t输入监听主机地址 示例: -h 127.0.0.1 (default \"0.0.0.0\")\n"
    "  -p int\n"
    "    \t输入监听端口 示例:-p 8001 (default 8001)\n"
    "  -t string\n"
    "    \t输入token 示例:-t xxxxx\n";

// Owns writable copies of the arguments, with "kestrum" as argument zero.
struct Argv {
    // Filled completely before pointers are taken, so the data() pointers stay valid; storage must
    // not grow afterwards.
    std::vector<std::string> storage;
    std::vector<char*> pointers;
    explicit Argv(std::initializer_list<std::string> args) : storage{"kestrum"} {
        storage.insert(storage.end(), args.begin(), args.end());
        for (auto& s : storage) pointers.push_back(s.data());
        // A null entry follows the last argument, as argv[argc] conventionally holds.
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(storage.size()); }
    char** argv() { return pointers.data(); }
};

// The Argv is destroyed when this returns, so the outcome is only checked after its arguments are
// gone.
OptionsOutcome read(std::initializer_list<std::string> args) {
    Argv argv(args);
    return readOptions(argv.argc(), argv.argv());
}

TEST(Options, UsageListingIsByteExact) {
    EXPECT_EQ(usageListing("kestrum"), kUsage);
    EXPECT_EQ(read({"-help"}).diagnostics, kUsage);
}

// The settings expected after a read whose outcome is Run.
struct RunCase {
    std::initializer_list<std::string> args;
    std::string host;
    std::int64_t port;
    std::string token;
    bool debug;
};

// The -d cases show that -d never takes the next word. So "true" ends the reading, and only
// -d=value sets false; the last one wins, e.g. T, 0, True gives true. The port cases show that
// 0x1F41, 017501 and 0b1111101000001 are all 8001, that underscores may sit between digits or
// after a prefix, and that no port range is applied, so -1 and 70000 are accepted.
TEST(Options, ReadsValues) {
    const RunCase cases[] = {
        {{}, "0.0.0.0", 8001, "", false},
        {{"-t", "secret"}, "0.0.0.0", 8001, "secret", false},
        {{"-t=secret"}, "0.0.0.0", 8001, "secret", false},
        {{"--t=secret"}, "0.0.0.0", 8001, "secret", false},
        {{"--t", "secret"}, "0.0.0.0", 8001, "secret", false},
        {{"-t=a=b"}, "0.0.0.0", 8001, "a=b", false},  // only the first "=" splits
        {{"-t", "a", "-t", "b"}, "0.0.0.0", 8001, "b", false},
        {{"-t", "-d"}, "0.0.0.0", 8001, "-d", false},  // a value may begin with a dash
        {{"-t", "x", "-d"}, "0.0.0.0", 8001, "x", true},
        {{"-d", "true", "-t", "x"}, "0.0.0.0", 8001, "", true},  // "true" is a plain word: reading stops
        {{"-d", "false"}, "0.0.0.0", 8001, "", true},
        {{"-d=false"}, "0.0.0.0", 8001, "", false},
        {{"-d=T", "-d=0", "-d=True"}, "0.0.0.0", 8001, "", true},
        {{"-t", "x", "word", "-d"}, "0.0.0.0", 8001, "x", false},
        {{"-t", "x", "--", "-d"}, "0.0.0.0", 8001, "x", false},
        {{"-t", "x", "-", "-d"}, "0.0.0.0", 8001, "x", false},
        {{"-t", "x", "", "-d"}, "0.0.0.0", 8001, "x", false},
        {{"-h="}, "", 8001, "", false},
        {{"-h", "[::1]"}, "[::1]", 8001, "", false},
        {{"-p", "0x1F41"}, "0.0.0.0", 8001, "", false},
        {{"-p", "017501"}, "0.0.0.0", 8001, "", false},
        {{"-p", "0o17501"}, "0.0.0.0", 8001, "", false},
        {{"-p", "0b1111101000001"}, "0.0.0.0", 8001, "", false},
        {{"-p", "+8_001"}, "0.0.0.0", 8001, "", false},
        {{"-p", "0x_1f"}, "0.0.0.0", 31, "", false},
        {{"-p", "0_1"}, "0.0.0.0", 1, "", false},
        {{"-p", "0"}, "0.0.0.0", 0, "", false},
        {{"-p", "-1"}, "0.0.0.0", -1, "", false},
        {{"-p", "70000"}, "0.0.0.0", 70000, "", false},
        {{"-p", "9223372036854775807"}, "0.0.0.0", INT64_MAX, "", false},
        {{"-p", "-9223372036854775808"}, "0.0.0.0", INT64_MIN, "", false},
    };
    // Every case must run with exit status 0 and no diagnostics.
    for (const auto& c : cases) {
        const auto outcome = read(c.args);
        std::string label;
        for (const auto& a : c.args) label += "[" + a + "]";
        SCOPED_TRACE(label);
        ASSERT_EQ(outcome.kind, Kind::Run) << outcome.diagnostics;
        EXPECT_EQ(outcome.exitStatus, 0);
        EXPECT_EQ(outcome.diagnostics, "");
        EXPECT_EQ(outcome.config.listenHost, c.host);
        EXPECT_EQ(outcome.config.listenPort, c.port);
        EXPECT_EQ(outcome.config.serviceToken, c.token);
        EXPECT_EQ(outcome.config.debugMode, c.debug);
    }
}

struct StopCase {
    std::initializer_list<std::string> args;
    Kind kind;
    // Error outcomes print this message line and then the listing.
    std::string message;  // the line before the usage listing; empty for help
};

TEST(Options, HelpAndErrorsPrintMessageThenUsage) {
    const StopCase cases[] = {
        {{"-help"}, Kind::Help, ""},
        {{"--help"}, Kind::Help, ""},
        {{"-help=x"}, Kind::Help, ""},
        {{"-t", "x", "--help", "-x"}, Kind::Help, ""},
        {{"-h"}, Kind::Error, "flag needs an argument: -h"},
        {{"-t"}, Kind::Error, "flag needs an argument: -t"},
        {{"-d", "-p"}, Kind::Error, "flag needs an argument: -p"},
        {{"-d=yes"}, Kind::Error, "invalid boolean value \"yes\" for -d: parse error"},
        {{"-d="}, Kind::Error, "invalid boolean value \"\" for -d: parse error"},
        {{"-p", "80a"}, Kind::Error, "invalid value \"80a\" for flag -p: parse error"},
        {{"-p="}, Kind::Error, "invalid value \"\" for flag -p: parse error"},
        {{"-p", "99999999999999999999"},
         Kind::Error,
         "invalid value \"99999999999999999999\" for flag -p: value out of range"},
        {{"-p", "9223372036854775808"},
         Kind::Error,
         "invalid value \"9223372036854775808\" for flag -p: value out of range"},
        {{"-p", "-9223372036854775809"},
         Kind::Error,
         "invalid value \"-9223372036854775809\" for flag -p: value out of range"},
        // A run of digits that overflows is out of range before the bad character after it is seen.
        {{"-p", "99999999999999999999x"},
         Kind::Error,
         "invalid value \"99999999999999999999x\" for flag -p: value out of range"},
        {{"-p", "_1"}, Kind::Error, "invalid value \"_1\" for flag -p: parse error"},
        {{"-p", "1_"}, Kind::Error, "invalid value \"1_\" for flag -p: parse error"},
        {{"-p", "1__2"}, Kind::Error, "invalid value \"1__2\" for flag -p: parse error"},
        {{"-p", "0x"}, Kind::Error, "invalid value \"0x\" for flag -p: parse error"},
        {{"-p", "0x_"}, Kind::Error, "invalid value \"0x_\" for flag -p: parse error"},
        {{"-p", "08"}, Kind::Error, "invalid value \"08\" for flag -p: parse error"},
        {{"-p", "0b2"}, Kind::Error, "invalid value \"0b2\" for flag -p: parse error"},
        {{"-p", "-"}, Kind::Error, "invalid value \"-\" for flag -p: parse error"},
        {{"-p", " 1"}, Kind::Error, "invalid value \" 1\" for flag -p: parse error"},
        {{"-p", "+-1"}, Kind::Error, "invalid value \"+-1\" for flag -p: parse error"},
        {{"-p",
          "a\"b\\c\n\x01\x7f\xff"
          "é\u00a0"},
         Kind::Error,
         "invalid value \"a\\\"b\\\\c\\n\\x01\\x7f\\xffé\\u00a0\" for flag -p: parse error"},
        {{"-x"}, Kind::Error, "flag provided but not defined: -x"},
        {{"--x=1"}, Kind::Error, "flag provided but not defined: -x"},
        {{"-H"}, Kind::Error, "flag provided but not defined: -H"},
        {{"-t", "x", "-d=maybe", "-x"}, Kind::Error, "invalid boolean value \"maybe\" for -d: parse error"},
        {{"---t"}, Kind::Error, "bad flag syntax: ---t"},
        {{"-=x"}, Kind::Error, "bad flag syntax: -=x"},
        {{"--=x"}, Kind::Error, "bad flag syntax: --=x"},
    };
    for (const auto& c : cases) {
        const auto outcome = read(c.args);
        std::string label;
        for (const auto& a : c.args) label += "[" + a + "]";
        SCOPED_TRACE(label);
        EXPECT_EQ(outcome.kind, c.kind);
        if (c.kind == Kind::Help) {
            EXPECT_EQ(outcome.exitStatus, 0);
            EXPECT_EQ(outcome.diagnostics, kUsage);
        } else {
            // Every error outcome must exit with status 2.
            EXPECT_EQ(outcome.exitStatus, 2);
            EXPECT_EQ(outcome.diagnostics, c.message + "\n" + kUsage);
        }
    }
}

// The usage line names argv[0] as passed. The 48 characters are the 34-character message line plus
// "Usage of ./bin".
TEST(Options, UsageNamesTheProgramAsInvoked) {
    std::string zero = "./bin/kestrum";
    std::string x = "-x";
    char* argv[] = {zero.data(), x.data(), nullptr};
    const auto outcome = readOptions(2, argv);
    EXPECT_EQ(outcome.diagnostics.substr(0, 48), "flag provided but not defined: -x\nUsage of ./bin");
}

// Each token value is overwritten in place by one 'x' per character: "first" becomes "xxxxx",
// "second" becomes six x, and "-d" after -t becomes "xx". "-t=" has nothing to mask, and the -t
// after "word" is left alone because reading stopped there.
TEST(Options, HideSecretArgumentMasksEveryTokenValueInPlace) {
    Argv argv({"-t", "first", "-h", "host", "--t=second", "-t=", "-t", "-d", "word", "-t", "notread"});
    hideSecretArgument(argv.argc(), argv.argv());
    const std::vector<std::string> expected = {"kestrum", "-t", "xxxxx", "-h",   "host", "--t=xxxxxx",
                                               "-t=",     "-t", "xx",    "word", "-t",   "notread"};
    ASSERT_EQ(argv.storage.size(), expected.size());
    // Compared through pointers, since the masking writes into the argument buffers themselves.
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_STREQ(argv.pointers[i], expected[i].c_str());
}

}  // namespace
}  // namespace kestrum::cli
