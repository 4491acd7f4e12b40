#pragma once
// A client for the request server's tests: frames over the same halves the
// daemon uses, over a real Unix socket pair or a real QUIC stream.
#include <utility>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/socket.hpp"
#include "proto/reply.hpp"
#include "proto/request.hpp"
#include "proto/stream.hpp"
#include "proto/wire_reply.hpp"
#include "proto/wire_request.hpp"
#include "proto/wire_stream.hpp"
#include "server/frames.hpp"
#include "core/tokens.hpp"
#include "server/viewer.hpp"
#include "daemon/context.hpp"

namespace zezozuzizovu::testing {

namespace proto = ferrowlight_proto;

inline std::shared_ptr<DaemonContext> test_context() {
  auto ctx = std::make_shared<DaemonContext>();
  ctx->version = "0.0.1 (test)";
  ctx->hostname = "testhost";
  TokenKey key;
  for (size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = uint8_t(i * 7 + 1);
  ctx->token_key = std::make_shared<const TokenKey>(key);
  ctx->serve_connection = serve_viewer;
  return ctx;
}

// One request as the frame a client sends.
inline std::vector<uint8_t> request_frame(const proto::Request& request) {
  proto::MessageBuilder m;
  proto::write_request(request, m.initRoot<proto::schema::Request>());
  std::vector<uint8_t> out;
  proto::append_frame(m, out);
  return out;
}

// How long a test waits for the daemon by default: a machine busy with
// builds can keep a session thread from running for seconds.
inline constexpr std::chrono::milliseconds frame_wait = std::chrono::seconds(30);

// The daemon said nothing within the time allowed.
struct NoFrameInTime : std::runtime_error {
  NoFrameInTime() : std::runtime_error("no frame in time") {}
};

// Built outside the coroutine bodies: g++ 12 rejects a braced byte list there.
inline proto::StreamInput typed(std::string_view text) {
  return proto::stream_input::Input{std::vector<uint8_t>(text.begin(), text.end())};
}

class TestClient {
 public:
  explicit TestClient(ByteStream s)
      : reader_(std::make_shared<FrameSource>(std::move(s.first))),
        writer_(std::make_unique<FrameSink>(std::move(s.second))) {}

  boost::asio::awaitable<void> send(const proto::Request& request) {
    writer_->out() = request_frame(request);
    co_await writer_->flush();
  }
  boost::asio::awaitable<void> send_input(const proto::StreamInput& input) {
    proto::frame_stream_input(writer_->out(), input);
    co_await writer_->flush();
  }
  boost::asio::awaitable<void> send_raw(std::vector<uint8_t> bytes) {
    writer_->out() = std::move(bytes);
    co_await writer_->flush();
  }

  // The next frame within `limit`; nullopt at the end of the stream. Throws
  // "no frame in time" when the daemon is silent.
  boost::asio::awaitable<std::optional<proto::FrameMessage>> frame(
      std::chrono::milliseconds limit = frame_wait) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, limit);
    auto r = co_await (reader_->read_frame() || t.async_wait(boost::asio::use_awaitable));
    if (r.index() == 1) throw NoFrameInTime();
    co_return std::move(std::get<0>(r));
  }
  // The next reply that is not a session-event push.
  boost::asio::awaitable<std::optional<proto::Reply>> reply(
      std::chrono::milliseconds limit = frame_wait) {
    for (;;) {
      auto f = co_await frame(limit);
      if (!f) co_return std::nullopt;
      auto r = proto::read_reply(f->root<proto::schema::Reply>());
      if (!std::holds_alternative<proto::reply::SessionEventPush>(r)) co_return r;
    }
  }
  // The next session-event push, passing over other replies.
  boost::asio::awaitable<proto::reply::SessionEventPush> push(
      std::chrono::milliseconds limit = frame_wait) {
    for (;;) {
      auto f = co_await frame(limit);
      if (!f) throw std::runtime_error("the connection ended");
      auto r = proto::read_reply(f->root<proto::schema::Reply>());
      if (auto* p = std::get_if<proto::reply::SessionEventPush>(&r)) co_return std::move(*p);
    }
  }
  boost::asio::awaitable<std::optional<proto::StreamMessage>> message(
      std::chrono::milliseconds limit = frame_wait) {
    auto f = co_await frame(limit);
    if (!f) co_return std::nullopt;
    co_return proto::read_stream_message(f->root<proto::schema::StreamMessage>());
  }
  // True when nothing arrives within `limit`.
  boost::asio::awaitable<bool> silent(std::chrono::milliseconds limit) {
    try {
      co_await frame(limit);
    } catch (const NoFrameInTime&) {
      co_return true;
    }
    co_return false;
  }
  // True when the connection ends within `limit` with no reply, passing
  // over session-event pushes: the end of the stream, or a stream the
  // daemon closed.
  boost::asio::awaitable<bool> ended_without_reply(std::chrono::milliseconds limit = frame_wait) {
    try {
      for (;;) {
        auto f = co_await frame(limit);
        if (!f) co_return true;
        auto r = proto::read_reply(f->root<proto::schema::Reply>());
        if (!std::holds_alternative<proto::reply::SessionEventPush>(r)) co_return false;
      }
    } catch (const NoFrameInTime&) {
      co_return false;
    } catch (const std::exception&) {
      co_return true;
    }
  }

 private:
  std::shared_ptr<FrameSource> reader_;
  std::unique_ptr<FrameSink> writer_;
};

// A request frame with a member number no request has.
inline std::vector<uint8_t> unknown_request_frame(uint16_t which) {
  std::vector<uint8_t> out = request_frame(proto::request::Ping{1});
  // length, segment table, root pointer; the member number is data byte 2.
  out.at(22) = uint8_t(which);
  out.at(23) = uint8_t(which >> 8);
  return out;
}

inline proto::Request hello(proto::AuthMethod auth, uint16_t version = proto::protocol_version) {
  return proto::request::Hello{version, std::move(auth), "test-client 1", "tester@host"};
}

// A Unix socket pair; the daemon side is served by serve_viewer with
// `origin`, and `result` receives what serve_viewer returned.
struct LocalPair {
  TestClient client;
  std::future<std::optional<std::string>> result;
  int client_fd = -1;  // the client's socket, for what the frames cannot carry
};

inline LocalPair serve_local(const boost::asio::any_io_executor& ex, std::shared_ptr<DaemonContext> ctx,
                             ConnectionOrigin origin = origin::Local{}) {
  auto [a, b] = base::unix_socketpair(ex);
  const int fd = a.native_handle();
  auto halves = split_unix_socket(std::move(a));
  std::string label = std::holds_alternative<origin::Session>(origin)
                          ? "session " + std::to_string(std::get<origin::Session>(origin).id)
                          : "local";
  ViewerConnection vc{origin,           label, fd, std::move(halves.first), std::move(halves.second),
                      refuse_control_stream(), std::move(ctx)};
  // A strand of its own, as the daemon serves each connection.
  auto fut = boost::asio::co_spawn(boost::asio::make_strand(ex), serve_viewer(std::move(vc)), boost::asio::use_future);
  const int client_fd = b.native_handle();
  return LocalPair{TestClient(split_unix_socket(std::move(b))), std::move(fut), client_fd};
}

}  // namespace zezozuzizovu::testing
