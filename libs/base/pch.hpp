#pragma once
// Precompiled for every target that uses Asio: these headers dominate build time.
#include <utility>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <fmt/format.h>
#include <string>
#include <vector>
#include <optional>
#include <memory>
