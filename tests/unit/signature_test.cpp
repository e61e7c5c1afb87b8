/*
 * Tests upload signatures: GetSignature is checked against digests computed outside this code,
 * signatureMatches accepts only the exact text, expired treats its boundary second as valid, and
 * nowSeconds follows the system clock.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <ctime>
#include <string>

#include "auth/signature.hpp"
#include "auth/sso.hpp"

namespace kestrum::auth {
namespace {

const std::string kLongToken =
    "token-longer-than-one-sha1-block-token-longer-than-one-sha1-block-"
    "token-longer-than-one-sha1-block-";  // 99 bytes: hashed before use

// Pairs a record and its token with the lowercase hex digest expected for it.
struct Vector {
    SSO record;
    std::string token;
    const char* signature;
};

// Computed outside this code, for each message text m = appkey + path + decimal date:
//   b=$(printf %s "$m" | base64 -w0); printf %s "$b" | openssl dgst -sha1 -hmac "$token"
// and cross-checked with Python's hmac.new(token, base64.b64encode(m), hashlib.sha1).hexdigest().
const Vector kVectors[] = {
    {{"k1", 999, "uploads/x.png", ""}, "secret", "264dc9c74e6ee7f9de8899952580c654b534a488"},
    {{"", 1700000000, "uploads/a.txt", ""}, "t", "70934e6f1710061605860408e24f747092a13e07"},  // empty appkey
    {{"app", -42, "p", ""}, "secret", "18206b780283e56c63159ac4fa641d678ff64eaf"},  // "appp-42", "==" padding
    {{"k", 2000000000, "uploads/long.bin", ""}, kLongToken, "02111cd051197953c9a8a32afd966ec160823402"},
    {{"ab", 0, "c/d", ""}, "secret", "4c9cd06c4c92bebb8dba007a85df4a97f19457d2"},
    {{"\xE9\x94\xAE", 5, "uploads/\xE4\xB8\xAD.txt", ""},
     "secret",
     "708720d656067957c3c5c377b6d2fdab63d91751"},
};

TEST(Signature, MatchesIndependentlyComputedVectors) {
    for (const auto& v : kVectors) EXPECT_EQ(v.record.GetSignature(v.token), v.signature) << v.record.Appkey;
}

// Both records join to the same message, "abc/d0", so the two signatures are equal.
TEST(Signature, DoesNotSeparateTheFields) {
    const SSO left{"ab", 0, "c/d", ""};
    const SSO right{"a", 0, "bc/d", ""};
    EXPECT_EQ(left.GetSignature("secret"), right.GetSignature("secret"));
}

// The comparison is exact: a wrong-case token, an uppercase digest, added whitespace, a truncated
// or empty text and a changed last digit are all refused.
TEST(SignatureComparison, AcceptsOnlyTheExactLowercaseText) {
    SSO record = kVectors[0].record;
    const std::string good = kVectors[0].signature;

    record.Sign = good;
    EXPECT_TRUE(signatureMatches(record, "secret"));
    EXPECT_FALSE(signatureMatches(record, "Secret"));

    std::string upper = good;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string refused[] = {
        upper, good + " ", good + "\n", " " + good, good.substr(0, 39), "", good.substr(0, 39) + "0"};
    for (const auto& sign : refused) {
        record.Sign = sign;
        EXPECT_FALSE(signatureMatches(record, "secret")) << '"' << sign << '"';
    }
}

// A record expires only when its date is strictly before now. INT64_MAX stays valid, and a default
// record's date of 0 has expired.
TEST(Expiry, TheCurrentSecondIsStillValid) {
    const std::int64_t now = 1700000000;
    EXPECT_FALSE(expired(SSO{"", now, "", ""}, now));
    EXPECT_FALSE(expired(SSO{"", INT64_MAX, "", ""}, now));
    EXPECT_TRUE(expired(SSO{"", now - 1, "", ""}, now));
    EXPECT_TRUE(expired(SSO{"", -5, "", ""}, now));
    EXPECT_TRUE(expired(SSO{}, now));  // an unreadable date is 0
}

// The value read is bracketed by two std::time reads, so it must come from the same clock, to the
// second.
TEST(Expiry, NowComesFromTheSystemClock) {
    const auto before = std::time(nullptr);
    const auto now = nowSeconds();
    EXPECT_GE(now, before);
    EXPECT_LE(now, std::time(nullptr));
}

}  // namespace
}  // namespace kestrum::auth
