#pragma once
// The removal's content-type fill: the Content-Type header picks the source of the four parameters.
#include "auth/sso.hpp"
#include "frame/asio.hpp"

namespace kestrum::frame {
class Context;
}

namespace kestrum::auth {

// Best effort, like the query fill: false reports a fault, and the record keeps whatever was set before it.
// A protocol-buffers Content-Type throws frame::InternalFault instead of returning.
asio::awaitable<bool> fillByContentType(frame::Context& ctx, SSO& record);

}  // namespace kestrum::auth
