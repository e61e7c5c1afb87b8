/*
 * Unit tests for the four body readers fillFromJson, fillFromXml, fillFromYaml and
 * fillFromMsgpack, each of which fills an SSO record from a request body and returns a success
 * flag. Each test lists bodies together with the record and flag expected. expectCases runs the
 * reader on a fresh default record, so any field a reader leaves alone shows as its default. The
 * cases fix which member names count, how duplicates and wrong types are handled, and what stays
 * set after a failure. They also fix the limits on nesting, size, entity declarations and alias
 * expansion; packed builds the msgpack bodies.
 */
#include "auth/body_readers.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <msgpack.hpp>

namespace kestrum::auth {

// Found by argument-dependent lookup, so failures show the record.
static void PrintTo(const SSO& r, std::ostream* out) {
    *out << "{Appkey=\"" << r.Appkey << "\" Date=" << r.Date << " FilePath=\"" << r.FilePath << "\" Sign=\""
         << r.Sign << "\"}";
}

namespace {

// One body, the record the reader must leave behind, and the flag it must return.
struct Case {
    std::string body;
    SSO expected;
    bool result;
};

// Takes a plain function pointer, so every reader must have the form bool(string_view, SSO&).
// Record and flag are both checked for each case, so a reader that returns false must still have
// set exactly the listed fields.
void expectCases(bool (*reader)(std::string_view, SSO&), const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SSO record;
        const bool result = reader(c.body, record);
        EXPECT_EQ(record, c.expected) << "body: " << c.body;
        EXPECT_EQ(result, c.result) << "body: " << c.body;
    }
}

// kAll is the record a fully read body yields; kNothing, the default record, shows that no field
// was set.
const SSO kAll{"k", 5, "p", "s"};
const SSO kNothing{};

// Names match case-insensitively with simple Unicode case folding, so the Kelvin sign matches k.
// file_path does not match FilePath, and nested objects are ignored. A later duplicate wins, but a
// later null keeps the earlier value, and text after the first object is never read.
TEST(JsonBody, FillsByMemberNameInAnyCase) {
    expectCases(fillFromJson,
                {
                    {R"({"appkey":"k","DATE":5,"FilePath":"p","sign":"s"})", kAll, true},
                    {R"({"APPKEY":"k","date":-9223372036854775808})", {"k", INT64_MIN, "", ""}, true},
                    {R"({"Date":9223372036854775807})", {"", INT64_MAX, "", ""}, true},
                    // Simple case folding: U+212A KELVIN SIGN folds to k, U+017F LONG S to s.
                    {"{\"app\u212Aey\":\"k\",\"\u017Fign\":\"s\"}", {"k", 0, "", "s"}, true},
                    {R"({"app\u212aey":"k"})", {"k", 0, "", ""}, true},
                    {R"({"file_path":"p","Other":1,"x":{"Appkey":"nested"}})", kNothing, true},
                    {R"({"Appkey":"a","appKEY":"b"})", {"b", 0, "", ""}, true},
                    {R"({"Appkey":"a","Appkey":null})", {"a", 0, "", ""}, true},
                    {R"({"Appkey":"k","Date":5,"FilePath":"p","Sign":"s"} trailing {"Appkey":)", kAll, true},
                    {R"({}{)", kNothing, true},
                });
}

// A Date that is not an int64 integer (a fraction, an exponent, 5.0, a string or out of range)
// stays 0 and the flag is false, while the other members are still filled. A later duplicate of
// the wrong type keeps the earlier value.
TEST(JsonBody, WrongMemberTypeLeavesOnlyThatField) {
    const SSO noDate{"k", 0, "p", "s"};
    expectCases(
        fillFromJson,
        {
            {R"({"appkey":"k","DATE":1.5,"FilePath":"p","sign":"s"})", noDate, false},
            {R"({"appkey":"k","DATE":1e9,"FilePath":"p","sign":"s"})", noDate, false},
            {R"({"appkey":"k","DATE":"5","FilePath":"p","sign":"s"})", noDate, false},
            {R"({"appkey":"k","DATE":9223372036854775808,"FilePath":"p","sign":"s"})", noDate, false},
            {R"({"appkey":"k","DATE":-9223372036854775809,"FilePath":"p","sign":"s"})", noDate, false},
            {R"({"appkey":"k","DATE":5.0,"FilePath":"p","sign":"s"})", noDate, false},
            {R"({"Appkey":7,"Date":5,"FilePath":["p"],"Sign":{"s":1}})", {"", 5, "", ""}, false},
            {R"({"Appkey":"a","Appkey":true})", {"a", 0, "", ""}, false},
        });
}

// Anything but a complete, well-formed object as the first value sets no field at all. This covers
// a body cut short and invalid UTF-8 inside a string, even when Appkey came before the fault.
TEST(JsonBody, SetsNothingUnlessTheFirstValueIsAWellFormedObject) {
    expectCases(fillFromJson, {
                                  {"", kNothing, false},
                                  {"   ", kNothing, false},
                                  {R"([{"Appkey":"k"}])", kNothing, false},
                                  {R"("Appkey")", kNothing, false},
                                  {"null", kNothing, false},
                                  {"5", kNothing, false},
                                  {R"({"Appkey":"k","Sign":)", kNothing, false},
                                  {R"({"Appkey":"k",})", kNothing, false},
                                  {R"({"Appkey":"k" "Sign":"s"})", kNothing, false},
                                  {"{\"Appkey\":\"\xff\"}", kNothing, false},  // not UTF-8
                              });
}

// A single array nesting one level past kBodyNestingLimit fails the whole body. The case with 100
// nested arrays inside the object relies on the limit allowing that depth.
TEST(JsonBody, RefusesNestingBeyondTheLimit) {
    const std::string deep =
        std::string(kBodyNestingLimit + 1, '[') + std::string(kBodyNestingLimit + 1, ']');
    expectCases(fillFromJson, {{R"({"Appkey":"k","x":)" + deep + "}", kNothing, false}});
    const std::string allowed = std::string(100, '[') + std::string(100, ']');
    expectCases(fillFromJson, {{R"({"Appkey":"k","x":)" + allowed + "}", {"k", 0, "", ""}, true}});
}

// Only direct children of the first element count. They match by local name in exact case,
// whatever their namespace. A later duplicate wins, an empty Date leaves 0, and nothing after the
// first element's end is parsed.
TEST(XmlBody, FillsFromChildElementsOfTheFirstElement) {
    expectCases(
        fillFromXml,
        {
            {"<r><Appkey>k</Appkey><Date>5</Date><FilePath>p</FilePath><Sign>s</Sign></r>", kAll, true},
            // Any record name and namespace; white space kept in texts and trimmed around the date.
            {R"(<?xml version="1.0" encoding="UTF-8"?><!-- c -->
<x:rec xmlns:x="urn:a" xmlns:y="urn:b"><y:Appkey> k </y:Appkey><Date attr="1">
 -42 </Date><FilePath>a/b</FilePath></x:rec>)",
             {" k ", -42, "a/b", ""},
             true},
            {"<r><Sign>a</Sign><Sign>b</Sign></r>", {"", 0, "", "b"}, true},
            {"<r><appkey>k</appkey><x><Appkey>deep</Appkey></x><Date/></r>", kNothing, true},
            {"<r><Date></Date></r>", kNothing, true},
            // Text content takes nested character data, CDATA sections and character references.
            {"<r><Appkey>a<b>c</b>d</Appkey><Sign><![CDATA[<s>]]>&amp;&#x41;</Sign></r>",
             {"acd", 0, "", "<s>&A"},
             true},
            {"<r><Appkey>k</Appkey></r><Appkey>after</Appkey> not even xml <", {"k", 0, "", ""}, true},
        });
}

// Fields read before a fault are kept and the flag is false. A Date with stray text, only spaces,
// a value beyond int64 or two signs stops the reading, so the Sign after it stays unset. In the
// unclosed-root case Sign was already read and stays set.
TEST(XmlBody, StopsAtABadDateOrMalformedMarkupKeepingEarlierFields) {
    expectCases(fillFromXml,
                {
                    {"<r><Appkey>k</Appkey><Date>5x</Date><Sign>s</Sign></r>", {"k", 0, "", ""}, false},
                    {"<r><Appkey>k</Appkey><Date>  </Date><Sign>s</Sign></r>", {"k", 0, "", ""}, false},
                    {"<r><Date>9223372036854775808</Date><Sign>s</Sign></r>", kNothing, false},
                    {"<r><Date>+-5</Date></r>", kNothing, false},
                    {"<r><Appkey>k</Appkey><Sign>s</Sig></r>", {"k", 0, "", ""}, false},
                    {"<r><Appkey>k</Appkey><Sign>s</Sign>", {"k", 0, "", "s"}, false},
                    {"<r><p:Appkey>k</p:Appkey></r>", kNothing, false},  // unbound prefix
                    {"", kNothing, false},
                    {"just text", kNothing, false},
                });
}

// Ten entities, each expanding the one before it ten times, so &l9; would become 10^9 copies of
// lol. Any ENTITY declaration, internal or external, fails the body with no field set. A DOCTYPE
// holding only an ELEMENT declaration is accepted.
TEST(XmlBody, RefusesEntityDeclarations) {
    std::string laughs = R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY l0 "lol">)";
    for (int i = 1; i < 10; ++i) {
        laughs += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j) laughs += "&l" + std::to_string(i - 1) + ";";
        laughs += "\">";
    }
    laughs += "]><r><Appkey>&l9;</Appkey></r>";
    expectCases(fillFromXml,
                {
                    {laughs, kNothing, false},
                    {R"(<!DOCTYPE r [<!ENTITY e SYSTEM "file:///etc/passwd">]><r><Appkey>&e;</Appkey></r>)",
                     kNothing, false},
                    {R"(<!DOCTYPE r [<!ELEMENT r ANY>]><r><Appkey>k</Appkey></r>)", {"k", 0, "", ""}, true},
                });
}

// Keys must be exactly appkey, date, filepath or sign, so Date, Appkey and file_path are ignored.
// Scalars keep their written text, as "007" and "1.50" show, while null and empty values leave a
// field empty. An alias takes its anchor's value, and only the first document is read.
TEST(YamlBody, FillsFromTheFirstMapping) {
    expectCases(fillFromYaml,
                {
                    {"appkey: k\ndate: 5\nfilepath: p\nsign: s\n", kAll, true},
                    {"{appkey: k, date: 5, filepath: p, sign: s}", kAll, true},
                    {"Date: 5\nfile_path: p\nAppkey: k\n", kNothing, true},
                    {"appkey: a\nappkey: b\n", {"b", 0, "", ""}, true},
                    {"appkey: 007\nsign: 1.50\n", {"007", 0, "", "1.50"}, true},
                    {"appkey: ~\nsign:\nfilepath: ''\n", kNothing, true},
                    {"appkey: |\n  two\n  lines\n", {"two\nlines\n", 0, "", ""}, true},
                    {"base: &b k\nappkey: *b\n*b : x\n", {"k", 0, "", ""}, true},
                    {"other: {appkey: nested}\n? [complex, key]\n: v\nsign: s\n", {"", 0, "", "s"}, true},
                    // Only the first document is read, however the next one looks.
                    {"appkey: k\n---\n[unclosed\n", {"k", 0, "", ""}, true},
                    {"appkey: k\n...\n\"unterminated\n", {"k", 0, "", ""}, true},
                });
}

// Hex, 0o octal, binary and underscore forms are read, and floats are cut toward zero: -1.9 gives
// -1 and 1e3 gives 1000. Null or empty leaves 0. Quoted or !!str values, booleans, 08, .inf,
// sequences and anything outside int64 fail.
TEST(YamlBody, DateReadsPlainIntegersAndCutsFloats) {
    struct DateCase {
        const char* value;
        std::int64_t date;
        bool result;
    };
    const DateCase cases[] = {
        {"5", 5, true},
        {"-12", -12, true},
        {"+3", 3, true},
        {"007", 7, true},
        {"0x1F", 31, true},
        {"0o17", 15, true},
        {"0b101", 5, true},
        {"1_000", 1000, true},
        {"1.9", 1, true},
        {"-1.9", -1, true},
        {"1e3", 1000, true},
        {".5", 0, true},
        {"~", 0, true},
        {"", 0, true},
        {"!!int 12", 12, true},
        {"9223372036854775807", INT64_MAX, true},
        {"-9223372036854775808", INT64_MIN, true},
        {"'5'", 0, false},
        {"\"5\"", 0, false},
        {"!!str 5", 0, false},
        {"true", 0, false},
        {"5x", 0, false},
        {"08", 0, false},
        {".inf", 0, false},
        {"[5]", 0, false},
        {"9223372036854775808", 0, false},
        {"9.3e18", 0, false},
    };
    // The expected record always has Sign s, so unlike in XML a bad date must not stop the reader
    // from reaching the line after it.
    for (const DateCase& c : cases) {
        SSO record;
        const std::string body = std::string("appkey: k\ndate: ") + c.value + "\nsign: s\n";
        EXPECT_EQ(fillFromYaml(body, record), c.result) << c.value;
        EXPECT_EQ(record, (SSO{"k", c.date, "", "s"})) << c.value;
    }
}

// When the first document is not a mapping, or holds a syntax error, a bad indent or an undefined
// alias, no field is set, not even an appkey on an earlier line.
TEST(YamlBody, SetsNothingUnlessTheFirstDocumentIsAWellFormedMapping) {
    expectCases(fillFromYaml, {
                                  {"", kNothing, false},
                                  {"# only a comment\n", kNothing, false},
                                  {"- appkey\n- k\n", kNothing, false},
                                  {"appkey\n", kNothing, false},
                                  {"appkey: [k\nsign: s\n", kNothing, false},
                                  {"appkey: k\n  bad: indent\n", kNothing, false},
                                  {"appkey: *missing\n", kNothing, false},
                              });
}

// The first document must end within kYamlBodyLimit bytes. A --- before the limit lets any filler
// after it be ignored, while a document running past the limit fails whole. "appkey: " is 8 bytes,
// so a value of limit minus 8 fills the limit exactly and is read in full.
TEST(YamlBody, ReadsOnlyAFirstDocumentThatEndsWithinTheLimit) {
    const std::string filler(kYamlBodyLimit, 'x');
    expectCases(fillFromYaml, {
                                  {"appkey: k\n---\n" + filler, {"k", 0, "", ""}, true},
                                  {"appkey: k\nother: " + filler, kNothing, false},
                                  // A value cut short by the limit would read as a shorter value.
                                  {"appkey: " + filler + "yz", kNothing, false},
                                  {"appkey: " + filler.substr(0, kYamlBodyLimit - 8),
                                   {filler.substr(0, kYamlBodyLimit - 8), 0, "", ""},
                                   true},
                              });
}

// Thirty anchored sequences each hold nine aliases of the one before, so fully expanding *l29
// would give 9^30 strings. Appkey is still kept and the flag is false.
TEST(YamlBody, AliasBombsAreNeverExpanded) {
    std::string bomb = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    for (int i = 1; i < 30; ++i) {
        const std::string prev = "*l" + std::to_string(i - 1);
        bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
        for (int j = 0; j < 9; ++j) bomb += (j ? ", " : "") + prev;
        bomb += "]\n";
    }
    bomb += "appkey: k\nsign: *l29\n";
    expectCases(fillFromYaml, {{bomb, {"k", 0, "", ""}, false}});
}

// Runs the writer against a fresh packer and returns the packed bytes as a string, the body type
// every reader takes.
std::string packed(const std::function<void(msgpack::packer<msgpack::sbuffer>&)>& write) {
    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> packer(buffer);
    write(packer);
    return std::string(buffer.data(), buffer.size());
}

// Map keys match exact member names, and Sign may be binary as well as a string. An array gives
// Appkey, Date, FilePath and Sign by position. An unsigned Date above INT64_MAX wraps: UINT64_MAX
// gives -1 and 2^63 gives INT64_MIN. Unlike in JSON, a later nil duplicate clears the field. A
// lone nil sets nothing, and trailing bytes are not read.
TEST(MsgpackBody, FillsFromAMapOrAnArray) {
    using Packer = msgpack::packer<msgpack::sbuffer>;
    expectCases(
        fillFromMsgpack,
        {
            {packed([](Packer& p) {
                 p.pack_map(6);
                 p.pack("Appkey").pack("k").pack("Date").pack(5).pack("FilePath").pack("p");
                 // The lower-case key and the integer key 7 match no member and are skipped, along
                 // with their values.
                 p.pack("appkey").pack("lower case names nothing").pack(7).pack(std::vector<int>{1, 2});
                 p.pack("Sign");
                 p.pack_bin(1).pack_bin_body("s", 1);
             }),
             kAll, true},
            {packed([](Packer& p) {
                 // The fifth and sixth elements, the sixth a map holding Appkey, lie beyond the
                 // four positions and change nothing.
                 p.pack_array(6).pack("k").pack(5).pack("p").pack("s").pack("extra");
                 p.pack_map(1).pack("Appkey").pack("nested");
             }),
             kAll, true},
            {packed([](Packer& p) { p.pack_array(2).pack("k").pack(-3); }), {"k", -3, "", ""}, true},
            {packed([](Packer& p) { p.pack_map(2).pack("Sign").pack("a").pack("Sign").pack("b"); }),
             {"", 0, "", "b"},
             true},
            {packed([](Packer& p) { p.pack_map(2).pack("Appkey").pack("k").pack("Appkey").pack_nil(); }),
             kNothing, true},
            {packed([](Packer& p) { p.pack_array(2).pack("k").pack_uint64(UINT64_MAX); }),
             {"k", -1, "", ""},
             true},
            {packed([](Packer& p) { p.pack_array(2).pack("k").pack_uint64(1ull << 63); }),
             {"k", INT64_MIN, "", ""},
             true},
            {packed([](Packer& p) { p.pack_nil(); }), kNothing, true},
            {packed([](Packer& p) { p.pack_map(1).pack("Appkey").pack("k"); }) + "trailing bytes",
             {"k", 0, "", ""},
             true},
        });
}

// Unlike in JSON, a value of the wrong type ends decoding. Fields before it are kept, while it and
// every later field stay unset. The integer 7 in FilePath's position stops the array after Date.
TEST(MsgpackBody, WrongFieldTypeEndsDecodingKeepingEarlierFields) {
    using Packer = msgpack::packer<msgpack::sbuffer>;
    expectCases(
        fillFromMsgpack,
        {
            {packed([](Packer& p) {
                 p.pack_map(3).pack("Appkey").pack("k").pack("Date").pack("5").pack("FilePath").pack("p");
             }),
             {"k", 0, "", ""},
             false},
            {packed([](Packer& p) { p.pack_array(4).pack("k").pack(1.5).pack("p").pack("s"); }),
             {"k", 0, "", ""},
             false},
            {packed([](Packer& p) { p.pack_array(3).pack("k").pack(5).pack(7); }), {"k", 5, "", ""}, false},
            {packed([](Packer& p) {
                 p.pack_map(2).pack("Sign").pack(std::vector<int>{1}).pack("Appkey").pack("k");
             }),
             kNothing, false},
        });
}

// The body must begin with a map or an array that decodes completely. A scalar, a reserved byte,
// an array header claiming more elements than follow, or nesting one past kBodyNestingLimit all
// set nothing.
TEST(MsgpackBody, SetsNothingForOtherOrBrokenValues) {
    using Packer = msgpack::packer<msgpack::sbuffer>;
    const std::string full = packed([](Packer& p) {
        p.pack_map(4).pack("Appkey").pack("k").pack("Date").pack(5).pack("FilePath").pack("p").pack("Sign");
        p.pack("s");
    });
    expectCases(fillFromMsgpack,
                {
                    {"", kNothing, false},
                    {packed([](Packer& p) { p.pack(5); }), kNothing, false},
                    {packed([](Packer& p) { p.pack("Appkey"); }), kNothing, false},
                    {full.substr(0, full.size() - 1), kNothing, false},
                    {"\xc1", kNothing, false},                  // a reserved type byte
                    {"\xdd\xff\xff\xff\xff", kNothing, false},  // claims four billion elements, holds none
                    {std::string(kBodyNestingLimit + 1, '\x91') + '\xc0', kNothing, false},
                });
}

}  // namespace
}  // namespace kestrum::auth
