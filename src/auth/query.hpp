#pragma once
// Query-string decoding: "&"-separated pieces of percent-escaped key=value pairs.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::auth {

// Request keys to their values in order of appearance; the query string, the multipart reader and the
// content-type fill all hand values around in this shape.
using ValueMap = std::map<std::string, std::vector<std::string>>;

struct QueryValues {
    ValueMap values;
    bool faulty = false;  // a piece was dropped for a ";" or a malformed escape
};

QueryValues decodeQuery(std::string_view raw);

}  // namespace kestrum::auth
