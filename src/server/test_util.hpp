#pragma once
// A client for the request server's tests: frames over the same halves the
// daemon uses, over a real Unix socket pair or a real QUIC stream.
#include <utility>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/socket.hpp"
#include "proto/fwd.hpp"
#include "proto/request.hpp"
#include "proto/stream.hpp"
#include "core/tokens.hpp"
#include "server/viewer.hpp"
#include "daemon/context.hpp"

namespace ferrowlight_proto {
namespace reply {
struct SessionEventPush;
}
}  // namespace ferrowlight_proto

namespace zezozuzizovu::testing {

namespace proto = ferrowlight_proto;

std::shared_ptr<DaemonContext> test_context();

// One request as the frame a client sends.
std::vector<uint8_t> request_frame(const proto::Request& request);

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
  explicit TestClient(ByteStream s);
  TestClient(TestClient&&) noexcept;
  TestClient& operator=(TestClient&&) noexcept;
  ~TestClient();

  boost::asio::awaitable<void> send(const proto::Request& request);
  boost::asio::awaitable<void> send_input(const proto::StreamInput& input);
  boost::asio::awaitable<void> send_raw(std::vector<uint8_t> bytes);

  // The next frame within `limit`; nullopt at the end of the stream. Throws
  // "no frame in time" when the daemon is silent.
  boost::asio::awaitable<std::optional<proto::FrameMessage>> frame(std::chrono::milliseconds limit = frame_wait);
  // The next reply that is not a session-event push.
  boost::asio::awaitable<std::optional<proto::Reply>> reply(std::chrono::milliseconds limit = frame_wait);
  // The next session-event push, passing over other replies.
  boost::asio::awaitable<proto::reply::SessionEventPush> push(std::chrono::milliseconds limit = frame_wait);
  boost::asio::awaitable<std::optional<proto::StreamMessage>> message(std::chrono::milliseconds limit = frame_wait);
  // True when nothing arrives within `limit`.
  boost::asio::awaitable<bool> silent(std::chrono::milliseconds limit);
  // True when the connection ends within `limit` with no reply, passing
  // over session-event pushes: the end of the stream, or a stream the
  // daemon closed.
  boost::asio::awaitable<bool> ended_without_reply(std::chrono::milliseconds limit = frame_wait);

 private:
  std::shared_ptr<FrameSource> reader_;
  std::unique_ptr<FrameSink> writer_;
};

// A request frame with a member number no request has.
std::vector<uint8_t> unknown_request_frame(uint16_t which);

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

LocalPair serve_local(const boost::asio::any_io_executor& ex, std::shared_ptr<DaemonContext> ctx,
                     ConnectionOrigin origin = origin::Local{});

}  // namespace zezozuzizovu::testing
