#pragma once
// The listener and the HTTP/1.1 server: one coroutine per connection, its requests one after another.
#include <string>

#include "frame/router.hpp"

namespace kestrum::frame {

// Serves on "host:port" until listening or accepting fails for good; returns that failure's text.
std::string serve(const std::string& address, const Router& router);

}  // namespace kestrum::frame
