#pragma once
// The first global stage: one line per request on standard output, written when the chain has returned.
#include "frame/context.hpp"

namespace kestrum::frame {

asio::awaitable<void> requestLogStage(Context& ctx);

}  // namespace kestrum::frame
