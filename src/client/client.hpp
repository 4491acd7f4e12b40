#pragma once
// One command's connection to the daemon: a Unix stream socket to the
// control socket (or, inside a sandboxed session, to that session's own
// socket), opened with a local hello; requests out, replies in, one frame
// each. Pushed events are passed over by next_reply.
#include <utility>

#include <chrono>
#include <span>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/socket.hpp"
#include "proto/frame.hpp"
#include "proto/fwd.hpp"
#include "proto/request.hpp"
#include "core/state_home.hpp"

namespace zezozuzizovu {

class DaemonConnection {
 public:
  explicit DaemonConnection(base::UnixSocket socket);
  DaemonConnection(DaemonConnection&&) = default;
  DaemonConnection& operator=(DaemonConnection&&) = default;

  base::UnixSocket& socket() { return socket_; }
  // Outgoing frames are assembled here before they are written.
  std::vector<uint8_t>& write_buf() { return write_buf_; }
  ferrowlight_proto::FrameBuffer& frame_buf() { return frame_buf_; }
  ferrowlight_proto::ReadChunk& read_buf() { return read_buf_; }

 private:
  base::UnixSocket socket_;
  ferrowlight_proto::ReadChunk read_buf_;
  ferrowlight_proto::FrameBuffer frame_buf_;
  std::vector<uint8_t> write_buf_;
};

using ReceivedMessage = ferrowlight_proto::FrameMessage;

// How long a command waits for the daemon's answer to a request that is
// answered at once (a hello, a list, a new session).
inline constexpr std::chrono::milliseconds reply_deadline{30'000};

// Connects to the answer path of `home` and says hello. Fails with
// "connecting to {} (is `{} start` running?)", "rejected: {}",
// "unexpected reply: {}" or, when the hello is not answered in `limit`,
// "the daemon did not answer within {} s".
boost::asio::awaitable<DaemonConnection> connect_daemon(const StateHome& home,
                                                        std::chrono::milliseconds limit = reply_deadline);
// The same, with `requests` written right behind the hello: the daemon
// serves them in order once the hello is accepted, so a command saves the
// wait for the hello's answer. Their replies follow the hello's.
boost::asio::awaitable<DaemonConnection> connect_daemon_with(const StateHome& home,
                                                             std::span<const ferrowlight_proto::Request> requests,
                                                             std::chrono::milliseconds limit = reply_deadline);
// Connects and writes the hello and `requests` without waiting for any
// answer: the hello's answer is the first frame read from it.
boost::asio::awaitable<DaemonConnection> open_daemon_connection(const StateHome& home,
                                                                std::span<const ferrowlight_proto::Request> requests);

// Reads the hello's answer on a connection `open_daemon_connection` made;
// fails as `connect_daemon` does.
boost::asio::awaitable<void> expect_hello_answer(DaemonConnection& conn,
                                                 std::chrono::milliseconds limit = reply_deadline);

// Writes everything buffered in the connection's write_buf.
boost::asio::awaitable<void> flush_connection(DaemonConnection& conn);
boost::asio::awaitable<void> send_request(DaemonConnection& conn, const ferrowlight_proto::Request& request);

// The next frame of any kind; "daemon closed the connection" at the end.
boost::asio::awaitable<ReceivedMessage> read_daemon_message(DaemonConnection& conn);
// The next message that is not a pushed event, undecoded. A session list
// counts as the answer only when `sessions_asked`: otherwise it is one the
// daemon resent on its own.
boost::asio::awaitable<ReceivedMessage> next_reply(DaemonConnection& conn, bool sessions_asked = false);
// The same within `limit`, or "the daemon did not answer within {} s".
boost::asio::awaitable<ReceivedMessage> next_reply_within(DaemonConnection& conn,
                                                          std::chrono::milliseconds limit = reply_deadline,
                                                          bool sessions_asked = false);

// A received reply decoded, with the decoding error of the protocol layer.
ferrowlight_proto::Reply decode_daemon_reply(ReceivedMessage& message);
// The member number of a received reply; an unknown one is an error.
uint16_t received_reply_kind(ReceivedMessage& message);

boost::asio::awaitable<std::vector<ferrowlight_proto::SessionInfo>> list_sessions(DaemonConnection& conn);
// The answer to a listSessions already sent.
boost::asio::awaitable<std::vector<ferrowlight_proto::SessionInfo>> receive_sessions(DaemonConnection& conn);

// After killSession or renameSession, whose success the daemon does not
// answer: fails only for an error reply within `window`.
boost::asio::awaitable<void> await_done(DaemonConnection& conn,
                                        std::chrono::milliseconds window = std::chrono::milliseconds(300));

// Right after killSession or renameSession: a ping behind the request
// that comes back as pong confirms it; its error reply or a lost
// connection fails. Success is never assumed from silence.
boost::asio::awaitable<void> confirm_processed(DaemonConnection& conn);

// approve (allow or deny) and the daemon's approvalResolved for it within 2 s.
boost::asio::awaitable<void> request_confirmed(const StateHome& home, uint64_t approval_id, bool allow,
                                               std::chrono::milliseconds window = std::chrono::seconds(2));

boost::asio::awaitable<uint64_t> request_new_session(const StateHome& home, std::vector<std::string> command,
                                                     ferrowlight_proto::SessionOptions options,
                                                     std::optional<std::string> cwd, uint16_t cols, uint16_t rows);
boost::asio::awaitable<uint64_t> request_new_session_in(const StateHome& home, uint64_t target,
                                                        std::vector<std::string> command, uint16_t cols,
                                                        uint16_t rows);

}  // namespace zezozuzizovu
