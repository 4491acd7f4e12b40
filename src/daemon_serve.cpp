/*
 * Reads one complete frame from a client, answers it with a fixed rejection and finishes the
 * stream. The frame's contents are never examined: its arrival alone decides between a rejection
 * and a silent close.
 */
#include "daemon_serve.hpp"

#include <chrono>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "proto/frame.hpp"
#include "proto/reply.hpp"

namespace zezozuzizovu {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Covers the whole hello, not each read, so a client sending it byte by byte gets no extra time.
constexpr auto hello_deadline = std::chrono::seconds(5);
constexpr std::string_view viewer_target = "zezozuzizovu::viewer";

// True once one whole frame (the hello) has arrived; false at the end of
// the stream.
asio::awaitable<bool> read_one_frame(ByteSource& reader) {
  ferrowlight_proto::FrameBuffer buffer;
  std::vector<uint8_t> chunk(4096);
  for (;;) {
    // Checked before reading, as a frame may need several chunks to complete.
    if (buffer.take()) co_return true;
    const size_t n = co_await reader.read_some(chunk);
    if (n == 0) co_return false;
    buffer.append({chunk.data(), n});
  }
}

asio::awaitable<void> hello_timer() {
  asio::steady_timer t(co_await asio::this_coro::executor, hello_deadline);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

asio::awaitable<std::optional<std::string>> serve_client_connection(ViewerConnection conn) {
  bool got_hello = false;
  try {
    auto r = co_await (read_one_frame(*conn.reader) || hello_timer());
    // Index 0 means the read finished before the timer, and its bool is false at the end of the
    // stream. A timeout gives index 1.
    got_hello = r.index() == 0 && std::get<0>(r);
  } catch (const std::exception& e) {
    base::log::info(viewer_target, "viewer {}: closed: {}", conn.label, e.what());
    co_return std::nullopt;
  }
  if (!got_hello) {
    base::log::debug(viewer_target, "viewer {}: closed", conn.label);
    co_return std::nullopt;
  }
  const std::string text(request_server_missing);
  try {
    std::vector<uint8_t> out;
    ferrowlight_proto::frame_reply(ferrowlight_proto::reply::Rejected{text}, out);
    co_await conn.writer->write_all(out);
    co_await conn.writer->finish();
  } catch (const std::exception& e) {
    // A failed delivery is only logged; the caller still gets the refusal text for its close
    // reason.
    base::log::debug(viewer_target, "viewer {}: the refusal was not delivered: {}", conn.label, e.what());
  }
  base::log::info(viewer_target, "viewer {}: closed: rejected: {}", conn.label, text);
  co_return text;
}

}  // namespace zezozuzizovu
