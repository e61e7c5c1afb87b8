/*
 * Checks that chooseSource picks the FillSource for a request body from its Content-Type. Only the
 * text before the first space or ';' is compared, with exact letter case and no trimming, against
 * the known types. Both msgpack spellings map to Msgpack. Anything else falls back to Form,
 * including a leading blank, a tab before the ';', a suffix glued to the type, or an empty value.
 */
#include "auth/fill_source.hpp"

#include <gtest/gtest.h>

namespace kestrum::auth {
namespace {

TEST(FillSource, ChosenByTheTypeBeforeTheFirstBlankOrSemicolon) {
    struct Case {
        const char* contentType;
        FillSource source;
    };
    const Case cases[] = {
        {"application/json", FillSource::Json},
        {"application/json; charset=utf-8", FillSource::Json},
        {"application/json;charset=utf-8", FillSource::Json},
        {"application/json charset", FillSource::Json},
        {"application/xml", FillSource::Xml},
        {"text/xml; charset=utf-8", FillSource::Xml},
        {"application/x-yaml", FillSource::Yaml},
        {"application/x-msgpack", FillSource::Msgpack},
        {"application/msgpack", FillSource::Msgpack},
        {"application/x-protobuf", FillSource::Protobuf},
        {"multipart/form-data; boundary=x", FillSource::Multipart},
        {"multipart/form-data", FillSource::Multipart},
        // Letter case counts, and so does anything glued to the type.
        {"Application/JSON", FillSource::Form},
        {"Multipart/Form-Data; boundary=x", FillSource::Form},
        {"application/json+x", FillSource::Form},
        {"application/yaml", FillSource::Form},
        {"application/x-www-form-urlencoded", FillSource::Form},
        {"text/plain", FillSource::Form},
        {" application/json", FillSource::Form},
        {"application/json\t; charset=utf-8", FillSource::Form},
        {"multipart/form-data\t; boundary=x", FillSource::Form},
        {"", FillSource::Form},
    };
    // A tab does not end the type, so "application/json\t" is compared whole and does not match.
    for (const Case& c : cases)
        EXPECT_EQ(chooseSource(c.contentType), c.source) << '"' << c.contentType << '"';
}

}  // namespace
}  // namespace kestrum::auth
