#pragma once
// Where every accepted client connection goes. The request server proper is
// not in this build: the daemon reads the client's hello and refuses it
// with a text that says so, so no client is told it got in.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "local.hpp"

namespace zezozuzizovu {

inline constexpr std::string_view request_server_missing = "this daemon does not serve client requests yet";

// Serves one connection until it ends. Returns the refusal text when the
// hello was refused (the peer-to-peer close reason is built from it).
boost::asio::awaitable<std::optional<std::string>> serve_client_connection(ViewerConnection conn);

}  // namespace zezozuzizovu
