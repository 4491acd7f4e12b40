#pragma once
// The client request server: every client connection from its hello to its
// close. The hello authenticates the client by where it came from; the
// request loop then answers its requests and pushes session events.
#include <utility>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/local.hpp"
#include "proto/fwd.hpp"

namespace base {
template <class T>
class BroadcastReceiver;
}

namespace zezozuzizovu {

struct DaemonContext;
class FrameSink;
class FrameSource;

inline constexpr auto hello_timeout = std::chrono::seconds(5);
inline constexpr auto rejection_linger = std::chrono::milliseconds(150);

// Counts a Unix-socket connection in `active_local_connections` while it
// lives; an upgrade waits for the count to reach zero.
class LocalConnectionGuard {
 public:
  explicit LocalConnectionGuard(std::shared_ptr<DaemonContext> context);
  LocalConnectionGuard(LocalConnectionGuard&& o) noexcept : context_(std::move(o.context_)) {}
  LocalConnectionGuard& operator=(LocalConnectionGuard&&) = delete;
  LocalConnectionGuard(const LocalConnectionGuard&) = delete;
  ~LocalConnectionGuard();

 private:
  std::shared_ptr<DaemonContext> context_;
};

// A connection after a successful hello, as the request loop serves it.
struct AuthenticatedViewer {
  ConnectionOrigin origin;
  std::string peer_label;
  std::string display_name;
  std::optional<int32_t> carry_fd;
  uint64_t viewer_id = 0;
  std::optional<LocalConnectionGuard> guard;
  AccessLevel access{};  // read-write
  std::shared_ptr<FrameSource> reader;
  std::unique_ptr<FrameSink> writer;
  std::shared_ptr<StreamOpener> opener;
  std::shared_ptr<DaemonContext> context;
};

// Serves one connection until it ends; the rejection text when the hello
// was rejected (the peer-to-peer close reason is built from it).
boost::asio::awaitable<std::optional<std::string>> serve_viewer(ViewerConnection conn);

// The hello, then the request loop; returns when the connection is over and
// throws the error that ended it.
boost::asio::awaitable<void> viewer_hello(ViewerConnection conn);

// The session events one connection hears.
using SessionEventReceiver = base::BroadcastReceiver<std::pair<uint64_t, ferrowlight_proto::SessionEvent>>;

// Serves requests until the client leaves, the connection becomes a session
// stream, or the session-event broadcast closes; throws the error that
// ended it otherwise. `events` was subscribed before the client was given
// its list of sessions, so no change falls between the list and the loop.
boost::asio::awaitable<void> viewer_loop(AuthenticatedViewer viewer, SessionEventReceiver events, bool resend_list);

ferrowlight_proto::DaemonInfo daemon_info(const DaemonContext& context);

// The text when it has a character that is not white space.
std::optional<std::string> non_blank(std::optional<std::string> text);

}  // namespace zezozuzizovu
