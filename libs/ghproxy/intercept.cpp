// What becomes of a connection once its CONNECT was answered: TLS with the
// host's leaf and an HTTP/1.1 server for GitHub's hosts, a byte relay for
// every other host.
#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "base/log.hpp"
#include "ghproxy/ca.hpp"
#include "ghproxy/forward.hpp"
#include "ghproxy/internal.hpp"

namespace ferrowlight_ghproxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// GitHub's own front end refuses request heads far smaller than this; 64 KiB
// leaves room for a long query, and a session's many connections cannot
// make the daemon hold the HTTP library's 400 KB each.
constexpr std::size_t intercepted_head_limit = 65536;
constexpr std::size_t idle_buffer = 16384;

asio::awaitable<void> copy_direction(tcp::socket& from, tcp::socket& to, uint64_t& count) {
  std::array<char, 8192> buf;
  while (true) {
    boost::system::error_code ec;
    size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) break;
    if (ec) throw boost::system::system_error(ec);
    co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::use_awaitable);
    count += n;
  }
  boost::system::error_code ec;
  to.shutdown(tcp::socket::shutdown_send, ec);
  if (ec && ec != asio::error::not_connected) throw boost::system::system_error(ec);
}

asio::awaitable<void> serve_intercepted(const std::string& user, const std::string& host,
                                        std::shared_ptr<GithubProxy> state, tcp::socket client, std::string early) {
  auto leaf = state->ca->get()->leaf_for_host(host);
  TlsStream stream(beast::tcp_stream(std::move(client)), *leaf->server_config);
  boost::system::error_code ec;
  // A client that never says hello does not hold its task for ever.
  beast::get_lowest_layer(stream).expires_after(state->tls_handshake_limit);
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::buffer(early),
                                  asio::redirect_error(asio::use_awaitable, ec));
  beast::get_lowest_layer(stream).expires_never();
  if (ec) throw ProxyError::io("TLS accept", ec);
  beast::flat_buffer buffer;
  while (true) {
    InterceptedParser parser;
    parser.body_limit(boost::none);  // bodies are bounded by the request handling, not here
    parser.header_limit(intercepted_head_limit);
    beast::get_lowest_layer(stream).expires_after(30s);
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    beast::get_lowest_layer(stream).expires_never();
    if (ec == http::error::end_of_stream || (ec == asio::ssl::error::stream_truncated && buffer.size() == 0)) co_return;
    if (ec == http::error::header_limit) {
      TextResponse res = text_response(http::status::request_header_fields_too_large, "request head too large\n");
      res.keep_alive(false);
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      beast::get_lowest_layer(stream).expires_after(5s);
      co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    // A body whose length cannot be known for certain (RFC 9112, section
    // 6.3) is answered, and the connection closed.
    const bool framing = ec == http::error::bad_transfer_encoding || ec == http::error::bad_content_length ||
                         ec == http::error::multiple_content_length;
    if (ec && !framing) throw ProxyError::http(ec.message());
    bool again = false;
    if (framing) {
      TextResponse res = text_response(http::status::bad_request, "bad request framing\n");
      res.keep_alive(false);
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      again = co_await handle_intercepted_request(state, user, host, stream, buffer, parser);
    }
    // An idle connection keeps no more than a small buffer.
    if (buffer.capacity() > idle_buffer) buffer.shrink_to_fit();
    if (!again) {
      // A close-delimited body ends with the TLS close, not a bare FIN.
      beast::get_lowest_layer(stream).expires_after(5s);
      co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> handle_connect(std::optional<tcp::socket> upstream, std::string user, std::string host,
                                     std::shared_ptr<GithubProxy> state, tcp::socket client, std::string early,
                                     uint16_t port, [[maybe_unused]] ConnectionCounter::Hold hold) {
  if (!upstream) {
    try {
      co_await serve_intercepted(user, host, state, std::move(client), std::move(early));
    } catch (const ProxyError& e) {
      base::log::debug(log_target_name, "session {}: intercepted {}: {}", user, host, e.what());
    } catch (const boost::system::system_error& e) {
      base::log::debug(log_target_name, "session {}: intercepted {}: {}", user, host,
                       ProxyError::http(e.code().message()).what());
    }
    co_return;
  }
  using namespace asio::experimental::awaitable_operators;
  uint64_t up = 0, down = 0;
  try {
    if (!early.empty()) {
      co_await asio::async_write(*upstream, asio::buffer(early), asio::use_awaitable);
      up += early.size();
    }
    co_await (copy_direction(client, *upstream, up) && copy_direction(*upstream, client, down));
    base::log::debug(log_target_name, "session {}: tunnel {}:{} closed, {} B up, {} B down", user, host, port, up, down);
  } catch (const boost::system::system_error& e) {
    base::log::debug(log_target_name, "session {}: tunnel {}:{}: {}", user, host, port, e.code().message());
  }
}

}  // namespace ferrowlight_ghproxy
