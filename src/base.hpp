#pragma once
// `Base`: the empty record whose methods are the two signed operations and the reply envelope.
// RJson lives with the frame (frame/envelope.cpp), the operations with storage/.
#include <cstdint>
#include <string_view>

#include "frame/context.hpp"

namespace kestrum {

struct Base {
    asio::awaitable<void> RJson(frame::Context& ctx, std::int64_t code, std::string_view msg) const;
    asio::awaitable<void> upload(frame::Context& ctx) const;
    asio::awaitable<void> Remove(frame::Context& ctx) const;
};

}  // namespace kestrum
