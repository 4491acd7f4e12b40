#pragma once
// One request inside an intercepted tunnel: policy, header rewriting, the
// token, a fresh upstream connection, and the reply streamed back.
#include <utility>

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/parser.hpp>

#include "ghproxy/proxy.hpp"
#include "ghproxy/upstream.hpp"

namespace ferrowlight_ghproxy {

using InterceptedParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// Handles the request whose head `parser` has read and writes exactly one
// reply to `client`. Returns whether the connection may carry another request.
boost::asio::awaitable<bool> handle_intercepted_request(std::shared_ptr<GithubProxy> state, const std::string& user,
                                                        const std::string& host, TlsStream& client,
                                                        boost::beast::flat_buffer& buffer, InterceptedParser& parser);

void strip_hop_by_hop_headers(boost::beast::http::fields& headers);
std::string github_auth_header(std::string_view host, std::string_view token);
// False (and a warning) when the token cannot go into a header.
bool inject_github_token(boost::beast::http::fields& headers, std::string_view host, std::string_view token);
// Whether the token may go with a request for `path` on `host`.
bool token_eligible(std::string_view host, std::string_view path);

}  // namespace ferrowlight_ghproxy
