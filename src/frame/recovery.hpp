#pragma once
// The second global stage: a failure that unwinds out of an operation becomes status 500 and a report
// on standard error; a broken connection is recorded for the request log instead.
#include "frame/context.hpp"

namespace kestrum::frame {

asio::awaitable<void> recoveryStage(Context& ctx);

}  // namespace kestrum::frame
