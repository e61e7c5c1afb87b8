#include "auth/content_fill.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "auth/body_readers.hpp"
#include "auth/fill_source.hpp"
#include "auth/form_fill.hpp"
#include "auth/query.hpp"
#include "frame/context.hpp"
#include "frame/fault.hpp"
#include "frame/media_type.hpp"
#include "frame/multipart.hpp"

namespace kestrum::auth {
namespace {

constexpr std::string_view kProtobufFault =
    "the request parameters cannot be decoded from a protocol-buffers body: SSO is not a protocol-buffers "
    "message";

// The body, up to the multipart value allowance: a removal never holds more of a body than a multipart
// reading may. Bytes beyond it are left unread, so a reader sees a prefix; nothing on a stream error.
asio::awaitable<std::optional<std::string>> readBoundedBody(frame::Context& ctx) {
    constexpr std::size_t kChunk = 65536;
    constexpr auto kLimit = static_cast<std::size_t>(frame::kMultipartValueAllowance);
    std::string body;
    while (body.size() < kLimit) {
        const std::size_t held = body.size();
        const std::size_t room = std::min(kChunk, kLimit - held);
        body.resize(held + room);
        std::error_code ec;
        const std::size_t got = co_await ctx.readBody(std::span<char>(body.data() + held, room), ec);
        body.resize(held + got);
        if (ec) co_return std::nullopt;
        if (got == 0) break;
    }
    co_return body;
}

using BodyReader = bool (*)(std::string_view body, SSO& record);

asio::awaitable<bool> fillFromBody(frame::Context& ctx, BodyReader reader, SSO& record) {
    const auto body = co_await readBoundedBody(ctx);
    if (!body) co_return false;
    co_return reader(*body, record);
}

// The query string, joined by the form values of a multipart body whose type is spelt other than exactly
// "multipart/form-data"; for a key given in both the query string's value comes first and wins.
asio::awaitable<bool> fillFromForm(frame::Context& ctx, std::string_view contentType, SSO& record) {
    QueryValues query = decodeQuery(ctx.rawQuery());
    if (query.faulty) co_return false;
    const auto media = frame::parseMediaType(contentType);
    if (media && media->type == "multipart/form-data") {
        auto form = co_await frame::readMultipartForm(ctx, contentType);
        if (!form) co_return false;
        for (auto& [key, values] : form->values) {
            auto& joined = query.values[key];
            joined.insert(joined.end(), std::make_move_iterator(values.begin()),
                          std::make_move_iterator(values.end()));
        }
    }
    co_return fillFromValues(query.values, record);
}

// The form values of the body alone; a file-bearing part under a field's key stops the fill there.
asio::awaitable<bool> fillFromMultipart(frame::Context& ctx, std::string_view contentType, SSO& record) {
    if (decodeQuery(ctx.rawQuery()).faulty) co_return false;
    const auto form = co_await frame::readMultipartForm(ctx, contentType);
    if (!form) co_return false;
    const auto& files = form->files;
    co_return fillFromValues(form->values, record,
                             [&files](std::string_view key) { return files.contains(std::string(key)); });
}

}  // namespace

asio::awaitable<bool> fillByContentType(frame::Context& ctx, SSO& record) {
    const std::string_view contentType = ctx.header("Content-Type");
    switch (chooseSource(contentType)) {
        case FillSource::Json:
            co_return co_await fillFromBody(ctx, &fillFromJson, record);
        case FillSource::Xml:
            co_return co_await fillFromBody(ctx, &fillFromXml, record);
        case FillSource::Yaml:
            co_return co_await fillFromBody(ctx, &fillFromYaml, record);
        case FillSource::Msgpack:
            co_return co_await fillFromBody(ctx, &fillFromMsgpack, record);
        case FillSource::Protobuf:
            throw frame::InternalFault(std::string(kProtobufFault));
        case FillSource::Multipart:
            co_return co_await fillFromMultipart(ctx, contentType, record);
        case FillSource::Form:
            break;
    }
    co_return co_await fillFromForm(ctx, contentType, record);
}

}  // namespace kestrum::auth
