#pragma once
// Where the removal reads its parameters from, chosen by the request's Content-Type alone.
#include <string_view>

namespace kestrum::auth {

enum class FillSource {
    Form,       // the query string, plus the form values of a multipart body of a differently spelt type
    Multipart,  // the form values of the multipart body alone
    Json,
    Xml,
    Yaml,
    Msgpack,
    Protobuf,  // cannot fill the record at all
};

// The value is cut at its first blank or ";" (a tab does not cut it) and the rest compared byte for byte,
// letter case included; anything unknown, the empty value too, is the form source. The body is never looked
// at.
FillSource chooseSource(std::string_view contentType);

}  // namespace kestrum::auth
