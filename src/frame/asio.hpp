#pragma once
// Boost 1.74's Asio needs <utility> before it under g++ 12.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrum {
namespace asio = boost::asio;
}
