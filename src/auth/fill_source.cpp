/*
 * Maps a Content-Type value to a fill source by comparing its media type with a fixed list;
 * anything unmatched is Form.
 */
#include "auth/fill_source.hpp"

namespace kestrum::auth {

FillSource chooseSource(std::string_view contentType) {
    // find_first_of gives npos when neither character occurs, which keeps the whole value.
    const std::string_view type = contentType.substr(0, contentType.find_first_of(" ;"));
    if (type == "application/json") return FillSource::Json;
    if (type == "application/xml" || type == "text/xml") return FillSource::Xml;
    if (type == "application/x-yaml") return FillSource::Yaml;
    if (type == "application/x-msgpack" || type == "application/msgpack") return FillSource::Msgpack;
    if (type == "application/x-protobuf") return FillSource::Protobuf;
    if (type == "multipart/form-data") return FillSource::Multipart;
    return FillSource::Form;
}

}  // namespace kestrum::auth
