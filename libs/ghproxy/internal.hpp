#pragma once
// What the proxy's own parts share and nobody else needs.
#include <utility>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "ghproxy/limits.hpp"
#include "ghproxy/proxy.hpp"

namespace ferrowlight_ghproxy {

using TextResponse = boost::beast::http::response<boost::beast::http::string_body>;

inline constexpr std::size_t body_limit_bytes = 1048576;

TextResponse text_response(boost::beast::http::status status, std::string_view text);
TextResponse proxy_auth_required();
TextResponse forbidden_response(std::string_view reason, std::string_view host, std::optional<std::string_view> method,
                                std::optional<std::string_view> path);

// The task of one accepted CONNECT; `early` holds what the client sent after
// its CONNECT head, `hold` counts the connection until it ends.
boost::asio::awaitable<void> handle_connect(std::optional<boost::asio::ip::tcp::socket> upstream, std::string user,
                                            std::string host, std::shared_ptr<GithubProxy> state,
                                            boost::asio::ip::tcp::socket client, std::string early, uint16_t port,
                                            ConnectionCounter::Hold hold);

}  // namespace ferrowlight_ghproxy
