#pragma once
// Media types (Content-Type) and Content-Disposition values: "type/subtype; name=value; ...".
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrum::frame {

using MediaParams = std::map<std::string, std::string>;  // names lower-cased

struct MediaType {
    std::string type;  // "type/subtype", lower-cased
    MediaParams params;
};

// Parameters take token or quoted-string values; RFC 2231 extended values (name*=utf-8''..., and
// continuations name*0, name*1*) are decoded into the plain name. A duplicate parameter name or any
// malformed piece makes the whole value unreadable.
std::optional<MediaType> parseMediaType(std::string_view value);

// Disposition lower-cased ("form-data", "attachment", ...) and its parameters.
std::optional<std::pair<std::string, MediaParams>> parseContentDisposition(std::string_view value);

}  // namespace kestrum::frame
