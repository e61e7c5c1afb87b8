/*
 * Tests the command-line side of the signing tool. parseExpiry turns a duration or an absolute
 * Unix time into an expiry date. parseSignArguments reads options into a SignRequest, a usage
 * error or a help request. signOutput, signedQuery and percentEncode build the signed query, the
 * full upload or removal URL, or a curl command. Every parse is tied to the fixed kNow so that
 * relative expiries give exact dates, and tokenFromFileContent fixes how a token read from a file
 * is trimmed.
 */
#include "tools/sign_options.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kestrum::cli {
namespace {

// A fixed clock passed to every parse, so "15m" gives exactly kNow + 900.
constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(KestrumSign, ParsesExpiry) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> date;
    };
    // A relative expiry is digits plus one lower-case unit from s, m, h and d. Overflow is caught
    // at each step: 106751991167301 days is 9223372036854806400 seconds, just above the int64
    // maximum, while the largest count of seconds overflows only once kNow is added.
    const Case cases[] = {
        {"90s", kNow + 90},
        {"15m", kNow + 900},
        {"1h", kNow + 3600},
        {"2d", kNow + 172800},
        {"0s", kNow},
        {"1800000000", 1800000000},  // plain digits: an absolute Unix time
        {"0", 0},
        {"9223372036854775807", kMax},
        {"9223372036854775808", std::nullopt},   // beyond the signed 64-bit range
        {"9223372036854775807s", std::nullopt},  // now + that overflows
        {"106751991167301d", std::nullopt},      // the multiplication overflows
        {"", std::nullopt},
        {"h", std::nullopt},
        {"1w", std::nullopt},
        {"1H", std::nullopt},
        {"-5m", std::nullopt},
        {"+5m", std::nullopt},
        {" 5m", std::nullopt},
        {"5 m", std::nullopt},
        {"1h30m", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseExpiry(c.text, kNow), c.date) << c.text;
}

SignArguments parse(std::vector<std::string> args) {
    return parseSignArguments(args, kNow);
}

TEST(KestrumSign, ReadsOptionsInBothForms) {
    // An option's value may be the next argument or may follow '='.
    const SignArguments parsed =
        parse({"--appkey", "app", "--path=uploads/a b.png", "--expires=15m", "--token-file",
               "/etc/kestrum/token", "--url", "http://h:1//", "--curl", "./a.png"});
    ASSERT_EQ(parsed.kind, SignArguments::Kind::Sign) << parsed.error;
    const SignRequest& r = parsed.request;
    EXPECT_EQ(r.appkey, "app");
    EXPECT_EQ(r.path, "uploads/a b.png");
    EXPECT_EQ(r.date, kNow + 900);
    EXPECT_EQ(r.tokenFile, "/etc/kestrum/token");
    EXPECT_EQ(r.urlBase, "http://h:1");             // trailing slashes dropped
    EXPECT_EQ(r.operation, SignOperation::Upload);  // --curl FILE implies the upload
    EXPECT_TRUE(r.curl);
    EXPECT_EQ(r.curlFile, "./a.png");
}

TEST(KestrumSign, DefaultsAndEmptyAppkey) {
    // Without --expires the date is kNow + 3600, an empty --appkey still counts as given, and no
    // operation or token file is set.
    const SignArguments parsed = parse({"--appkey", "", "--path", "p"});
    ASSERT_EQ(parsed.kind, SignArguments::Kind::Sign) << parsed.error;
    EXPECT_EQ(parsed.request.appkey, "");
    EXPECT_EQ(parsed.request.date, kNow + 3600);
    EXPECT_EQ(parsed.request.operation, SignOperation::None);
    EXPECT_FALSE(parsed.request.tokenFile);
}

TEST(KestrumSign, RemovalCurlTakesNoFile) {
    const SignArguments parsed = parse({"--appkey=a", "--path=p", "--url=http://h", "--curl", "--remove"});
    ASSERT_EQ(parsed.kind, SignArguments::Kind::Sign) << parsed.error;
    EXPECT_EQ(parsed.request.operation, SignOperation::Remove);
    EXPECT_TRUE(parsed.request.curl);
    EXPECT_EQ(parsed.request.curlFile, "");
}

TEST(KestrumSign, HelpEndsTheReading) {
    // Arguments are read left to right, so a usage error ends the reading before a later --help is
    // reached; -h is the short form.
    EXPECT_EQ(parse({"--bogus", "--help"}).kind, SignArguments::Kind::UsageError);  // read left to right
    EXPECT_EQ(parse({"--appkey", "a", "-h"}).kind, SignArguments::Kind::Help);
    EXPECT_EQ(parse({"--help"}).kind, SignArguments::Kind::Help);
}

TEST(KestrumSign, RefusesUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        const char* errorPart;
    };
    // The token is refused as an argument in every form, even as a leading -t. --upload and
    // --remove exclude each other, both need --url, and --url needs one of them. A curl upload
    // needs a FILE, while a curl removal takes none.
    const Case cases[] = {
        {{"--path", "p"}, "--appkey is required"},
        {{"--appkey", "a"}, "--path is required"},
        {{"--appkey", "a", "--path"}, "--path needs a value"},
        {{"--appkey", "a", "--path", "p", "--expires", "soon"}, "--expires soon"},
        {{"--appkey", "a", "--path", "p", "--token", "secret"}, "never an argument"},
        {{"--appkey", "a", "--path", "p", "--token=secret"}, "never an argument"},
        {{"-t", "secret", "--appkey", "a", "--path", "p"}, "never an argument"},
        {{"--appkey", "a", "--path", "p", "--bogus"}, "unknown option: --bogus"},
        {{"--appkey", "a", "--path", "p", "stray"}, "unexpected argument: stray"},
        {{"--appkey", "a", "--path", "p", "--token-file="}, "--token-file needs a path"},
        {{"--appkey", "a", "--path", "p", "--url", "http://h", "--upload", "--remove"}, "exclude each other"},
        {{"--appkey", "a", "--path", "p", "--upload"}, "need --url"},
        {{"--appkey", "a", "--path", "p", "--curl", "f"}, "need --url"},
        {{"--appkey", "a", "--path", "p", "--url", "http://h"}, "--url needs --upload or --remove"},
        {{"--appkey", "a", "--path", "p", "--url", "/", "--upload"}, "--url needs a base"},
        {{"--appkey", "a", "--path", "p", "--url", "http://h", "--curl"}, "--curl needs the FILE"},
        {{"--appkey", "a", "--path", "p", "--url", "http://h", "--remove", "--curl", "f"}, "takes no FILE"},
        {{"--appkey", "a", "--path", "p", "--url", "http://h", "--upload=yes"}, "--upload takes no value"},
    };
    for (const auto& c : cases) {
        const SignArguments parsed = parse(c.args);
        EXPECT_EQ(parsed.kind, SignArguments::Kind::UsageError) << c.errorPart;
        EXPECT_NE(parsed.error.find(c.errorPart), std::string::npos) << parsed.error;
    }
}

TEST(KestrumSign, PrintsEncodedOutput) {
    SignRequest request;
    request.appkey = "a&b=c";
    request.path = "uploads/x y+z.png";
    request.date = 42;
    const std::string sign = "0123abcd";
    // The query keeps the order appkey, date, file_path, sign, and each value is percent-encoded,
    // so '&', '=', '/', space and '+' become %26, %3D, %2F, %20 and %2B.
    EXPECT_EQ(signOutput(request, sign),
              "appkey=a%26b%3Dc&date=42&file_path=uploads%2Fx%20y%2Bz.png&sign=0123abcd");

    request.urlBase = "http://127.0.0.1:8001";
    request.operation = SignOperation::Remove;
    const std::string removeUrl =
        "http://127.0.0.1:8001/"
        "api_remove?appkey=a%26b%3Dc&date=42&file_path=uploads%2Fx%20y%2Bz.png&sign=0123abcd";
    // With a URL base and an operation, the query goes after /api_remove or /api_upload, and curl
    // sends a removal as DELETE.
    EXPECT_EQ(signOutput(request, sign), removeUrl);
    request.curl = true;
    EXPECT_EQ(signOutput(request, sign), "curl -sS -X DELETE '" + removeUrl + "'");

    request.operation = SignOperation::Upload;
    request.curlFile = "it's;a\"file.png";
    // The file name sits in double quotes inside a single-quoted argument, so each single quote
    // becomes '\'' and each double quote gets a backslash.
    EXPECT_EQ(
        signOutput(request, sign),
        "curl -sS -F 'file=@\"it'\\''s;a\\\"file.png\"' "
        "'http://127.0.0.1:8001/api_upload?appkey=a%26b%3Dc&date=42&file_path=uploads%2Fx%20y%2Bz.png&sign="
        "0123abcd'");
}

TEST(KestrumSign, EncodesNonAsciiBytes) {
    // Bytes from 0x80 upward become upper-case %XX, the unreserved ~-._ stay raw, and a negative
    // date keeps its sign.
    EXPECT_EQ(percentEncode("\xE4\xB8\xAD~-._"), "%E4%B8%AD~-._");
    EXPECT_EQ(signedQuery({"", -7, "", ""}), "appkey=&date=-7&file_path=&sign=");
}

TEST(KestrumSign, TokenFileLosesTrailingNewlinesOnly) {
    // All trailing newlines are cut, and only those; spaces, carriage returns and inner newlines
    // stay, and a lone newline leaves an empty token.
    EXPECT_EQ(tokenFromFileContent("secret\n"), "secret");
    EXPECT_EQ(tokenFromFileContent("secret\n\n"), "secret");
    EXPECT_EQ(tokenFromFileContent(" sec\nret \r"), " sec\nret \r");  // bytes as the service gets them
    EXPECT_EQ(tokenFromFileContent("\n"), "");
}

}  // namespace
}  // namespace kestrum::cli
