/*
 * Gives tests a daemon context and a client for talking to the request server over real sockets.
 * serve_local runs serve_viewer on one end of a socket pair and wraps the other in a TestClient.
 * The reading methods go through frame(), where the end of the stream is an empty optional and a
 * silent daemon is a NoFrameInTime. A frame read is consumed, so the order of a test's reads
 * decides what later ones can see.
 */
#include "server/test_util.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "proto/reply.hpp"
#include "proto/wire_reply.hpp"
#include "proto/wire_request.hpp"
#include "proto/wire_stream.hpp"
#include "server/frames.hpp"

namespace zezozuzizovu::testing {

std::shared_ptr<DaemonContext> test_context() {
  auto ctx = std::make_shared<DaemonContext>();
  ctx->version = "0.0.1 (test)";
  ctx->hostname = "testhost";
  TokenKey key;
  // A fixed pattern, 1, 8, 15 and so on, so tokens made under one test context verify under
  // another.
  for (size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = uint8_t(i * 7 + 1);
  ctx->token_key = std::make_shared<const TokenKey>(key);
  ctx->serve_connection = serve_viewer;
  return ctx;
}

std::vector<uint8_t> request_frame(const proto::Request& request) {
  proto::MessageBuilder m;
  proto::write_request(request, m.initRoot<proto::schema::Request>());
  std::vector<uint8_t> out;
  proto::append_frame(m, out);
  return out;
}

TestClient::TestClient(ByteStream s)
    : reader_(std::make_shared<FrameSource>(std::move(s.first))),
      writer_(std::make_unique<FrameSink>(std::move(s.second))) {}
// viewer.hpp only forward declares FrameSink, and unique_ptr needs the whole type to destroy one,
// so these members are defaulted here, where frames.hpp is included.
TestClient::TestClient(TestClient&&) noexcept = default;
TestClient& TestClient::operator=(TestClient&&) noexcept = default;
TestClient::~TestClient() = default;

boost::asio::awaitable<void> TestClient::send(const proto::Request& request) {
  writer_->out() = request_frame(request);
  co_await writer_->flush();
}

boost::asio::awaitable<void> TestClient::send_input(const proto::StreamInput& input) {
  proto::frame_stream_input(writer_->out(), input);
  co_await writer_->flush();
}

boost::asio::awaitable<void> TestClient::send_raw(std::vector<uint8_t> bytes) {
  // The bytes go out exactly as given, with no length or framing added, so a test can send a
  // broken or partial frame.
  writer_->out() = std::move(bytes);
  co_await writer_->flush();
}

boost::asio::awaitable<std::optional<proto::FrameMessage>> TestClient::frame(std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, limit);
  // The side that finishes first cancels the other: index 0 is the frame, index 1 the timer.
  auto r = co_await (reader_->read_frame() || t.async_wait(boost::asio::use_awaitable));
  if (r.index() == 1) throw NoFrameInTime();
  co_return std::move(std::get<0>(r));
}

boost::asio::awaitable<std::optional<proto::Reply>> TestClient::reply(std::chrono::milliseconds limit) {
  // The limit starts again for each frame. With 30 s allowed and pushes at 20 s and 40 s, a reply
  // at 60 s is still returned.
  for (;;) {
    auto f = co_await frame(limit);
    if (!f) co_return std::nullopt;
    auto r = proto::read_reply(f->root<proto::schema::Reply>());
    if (!std::holds_alternative<proto::reply::SessionEventPush>(r)) co_return r;
  }
}

boost::asio::awaitable<proto::reply::SessionEventPush> TestClient::push(std::chrono::milliseconds limit) {
  for (;;) {
    auto f = co_await frame(limit);
    // The return type has no empty value, so the end of the stream is thrown here, where reply()
    // returns nullopt.
    if (!f) throw std::runtime_error("the connection ended");
    auto r = proto::read_reply(f->root<proto::schema::Reply>());
    if (auto* p = std::get_if<proto::reply::SessionEventPush>(&r)) co_return std::move(*p);
  }
}

boost::asio::awaitable<std::optional<proto::StreamMessage>> TestClient::message(std::chrono::milliseconds limit) {
  auto f = co_await frame(limit);
  if (!f) co_return std::nullopt;
  // The frame is read as a StreamMessage, not a Reply, so call this only once the connection
  // carries a session stream.
  co_return proto::read_stream_message(f->root<proto::schema::StreamMessage>());
}

boost::asio::awaitable<bool> TestClient::silent(std::chrono::milliseconds limit) {
  try {
    // The content is dropped unseen: a push or the end of the stream also counts as not silent.
    co_await frame(limit);
  } catch (const NoFrameInTime&) {
    co_return true;
  }
  co_return false;
}

boost::asio::awaitable<bool> TestClient::ended_without_reply(std::chrono::milliseconds limit) {
  try {
    for (;;) {
      auto f = co_await frame(limit);
      if (!f) co_return true;
      auto r = proto::read_reply(f->root<proto::schema::Reply>());
      if (!std::holds_alternative<proto::reply::SessionEventPush>(r)) co_return false;
    }
  } catch (const NoFrameInTime&) {
    // This handler must stay before the general one: NoFrameInTime is a std::exception too, and a
    // connection that is merely quiet would otherwise be reported as ended.
    co_return false;
  } catch (const std::exception&) {
    co_return true;
  }
}

std::vector<uint8_t> unknown_request_frame(uint16_t which) {
  // A valid Ping serves as the template. Its member number sits at 4 + 8 + 8 + 2 = 22, low byte
  // first: 300 is stored as 44, then 1.
  std::vector<uint8_t> out = request_frame(proto::request::Ping{1});
  // length, segment table, root pointer; the member number is data byte 2.
  out.at(22) = uint8_t(which);
  out.at(23) = uint8_t(which >> 8);
  return out;
}

LocalPair serve_local(const boost::asio::any_io_executor& ex, std::shared_ptr<DaemonContext> ctx,
                      ConnectionOrigin origin) {
  auto [a, b] = base::unix_socketpair(ex);
  // Taken before the move below, after which the socket object no longer holds the descriptor.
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
  // The future is filled by whoever runs `ex`, so blocking on it from the only such thread would
  // never end.
  return LocalPair{TestClient(split_unix_socket(std::move(b))), std::move(fut), client_fd};
}

}  // namespace zezozuzizovu::testing
