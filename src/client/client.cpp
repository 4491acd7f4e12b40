/*
 * Carries the client's side of the daemon's control socket. Requests are framed into the
 * connection's write buffer and flushed; replies are cut from its frame buffer as bytes arrive.
 * Opening a connection sends the hello and any first requests in one go, and the hello's answer
 * has to be read before any other reply. After that next_reply passes over messages the daemon
 * pushes, and read_within bounds a wait. Replies are matched to requests mostly by order, so a
 * caller reads the answer to one request before it takes the next message for another.
 */
#include "client/client.hpp"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/helpers.hpp"
#include "core/identity.hpp"
#include "core/replies.hpp"
#include "proto/records.hpp"
#include "proto/session_info.hpp"
#include "proto/text.hpp"
#include "proto/wire_reply.hpp"
#include "proto/wire_request.hpp"

namespace zezozuzizovu {

namespace asio = boost::asio;
namespace proto = ferrowlight_proto;
using namespace asio::experimental::awaitable_operators;

namespace {

// These are compared with the number reply_which gives, so they must stay equal to the schema's
// numbering of replies.
constexpr uint16_t kind_sessions = 2;
constexpr uint16_t kind_session_event = 3;
constexpr uint16_t kind_approval_requested = 13;
constexpr uint16_t kind_approval_resolved = 14;
constexpr uint16_t kind_github_login_requested = 17;
constexpr uint16_t kind_github_login_resolved = 18;

// Messages of these kinds can arrive between a request and its answer. The session list is left
// out because it can itself be an answer; next_reply decides on it separately.
bool is_pushed_kind(uint16_t which) {
  return which == kind_session_event || which == kind_approval_requested || which == kind_approval_resolved ||
         which == kind_github_login_requested || which == kind_github_login_resolved;
}

// The path problem (too long, zero byte) or the operating system's error,
// under the text that tells the user what to start.
base::Error connect_failure(const std::string& path, const base::Error& cause) {
  std::vector<std::string> chain{
      fmt::format("connecting to {} (is `{} start` running?)", path, program_name())};
  // Where the error has causes, only they are kept and its own headline gives way to the text
  // above. Without causes its whole chain is appended, so the reason is not lost.
  auto causes = cause.causes();
  const auto& inner = causes.empty() ? cause.chain() : causes;
  chain.insert(chain.end(), inner.begin(), inner.end());
  return base::Error(std::move(chain));
}

}  // namespace

DaemonConnection::DaemonConnection(base::UnixSocket socket)
    : socket_(std::move(socket)) {
  write_buf_.reserve(proto::frame_buffer_bytes);
}

// A write may take only part of the buffer: if 60 of 100 bytes go out, the next round starts at
// offset 60. The buffer is emptied on failure too, so a later request does not send old frames
// again.
asio::awaitable<void> flush_connection(DaemonConnection& conn) {
  auto& out = conn.write_buf();
  size_t done = 0;
  while (done < out.size()) {
    auto [ec, n] = co_await conn.socket().async_write_some(asio::buffer(out.data() + done, out.size() - done),
                                                           asio::as_tuple(asio::use_awaitable));
    if (ec) {
      out.clear();
      throw base::os_error("writing to the daemon", ec.value());
    }
    if (n == 0) {
      out.clear();
      throw proto::write_zero_error();
    }
    done += n;
  }
  out.clear();
}

// The frame is appended, not assigned, so frames already queued on the connection go out ahead of
// it in the same flush.
asio::awaitable<void> send_request(DaemonConnection& conn, const proto::Request& request) {
  proto::MessageBuilder message;
  proto::write_request(request, message.initRoot<proto::schema::Request>());
  proto::append_frame(message, conn.write_buf());
  co_await flush_connection(conn);
}

asio::awaitable<ReceivedMessage> read_daemon_message(DaemonConnection& conn) {
  for (;;) {
    // Buffered frames are served before the socket is touched. One read can bring several
    // messages, and waiting for more bytes while one lies ready could block with the answer
    // already here.
    if (auto message = conn.frame_buf().take()) co_return std::move(*message);
    auto& buf = conn.read_buf();
    auto [ec, n] =
        co_await conn.socket().async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
    // The end of the stream is an error even between two frames, since whoever calls this still
    // expects a message.
    if (ec == asio::error::eof || (!ec && n == 0)) throw base::Error("daemon closed the connection");
    if (ec) throw base::os_error("reading from the daemon", ec.value());
    conn.frame_buf().append({buf.data(), n});
  }
}

// Finds the kind without decoding the body, so messages that will be skipped cost little. The
// message is left as it was and can still go to decode_daemon_reply.
uint16_t received_reply_kind(ReceivedMessage& message) {
  uint16_t which = proto::decoding([&] { return proto::reply_which(message.root<proto::schema::Reply>()); });
  if (which >= proto::reply_kinds) throw proto::not_in_schema(which);
  return which;
}

proto::Reply decode_daemon_reply(ReceivedMessage& message) {
  proto::Reply reply = proto::decoding([&] { return proto::read_reply(message.root<proto::schema::Reply>()); });
  // An unknown kind comes out of read_reply as a value; it is turned into an exception here so
  // that callers need not handle that alternative.
  if (auto* n = std::get_if<proto::reply::NotInSchema>(&reply)) throw proto::not_in_schema(n->which);
  return reply;
}

// Returns the first message that can be an answer, refusals and errors included, and leaves
// decoding to the caller. It has no time limit of its own. `sessions_asked` must be true when the
// request was for the list, or the answer itself would be dropped.
asio::awaitable<ReceivedMessage> next_reply(DaemonConnection& conn, bool sessions_asked) {
  for (;;) {
    ReceivedMessage message = co_await read_daemon_message(conn);
    const uint16_t which = received_reply_kind(message);
    if (is_pushed_kind(which)) continue;
    // The daemon resends the list on its own after missed events and on a
    // connection carried across an upgrade, ahead of the request's answer.
    if (which == kind_sessions && !sessions_asked) continue;
    co_return message;
  }
}

namespace {

base::Error no_answer(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  // 5000 ms is reported as "5 s", 1500 ms as "1500 ms", so the division never rounds.
  if (ms % 1000 == 0) return base::errorf("the daemon did not answer within {} s", ms / 1000);
  return base::errorf("the daemon did not answer within {} ms", ms);
}

// `||` waits for the first success, so the read's failure travels beside it.
template <class Read>
asio::awaitable<ReceivedMessage> read_within(Read read, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  std::exception_ptr failure;
  auto attempt = [&]() -> asio::awaitable<std::optional<ReceivedMessage>> {
    try {
      co_return co_await read();
    } catch (...) {
      // Ending with an empty value makes a failed read win the race at once; the error is then
      // thrown below instead of after the full limit.
      failure = std::current_exception();
    }
    co_return std::nullopt;
  };
  // The timer's cancellation comes back as a value: thrown, it would cost
  // every answered request an exception.
  auto r = co_await (attempt() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // The read the timer cut short fails with "cancelled": the deadline is the news.
  if (r.index() == 1) throw no_answer(limit);
  // Past this line the read has won without a failure, so the optional is known to hold a message.
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*std::get<0>(r));
}

}  // namespace

// The limit covers the whole wait: pushed messages that are skipped do not restart it. An answer
// that arrives after the timeout would be read as the reply to the next request, so a connection
// that timed out should not be used for another one.
asio::awaitable<ReceivedMessage> next_reply_within(DaemonConnection& conn, std::chrono::milliseconds limit,
                                                   bool sessions_asked) {
  co_return co_await read_within([&] { return next_reply(conn, sessions_asked); }, limit);
}

namespace {

// Throws "rejected: ..." when the daemon's refusal already sits in the
// socket; any other content, or none within a moment, returns.
asio::awaitable<void> refusal_waiting(DaemonConnection& conn) {
  std::optional<ReceivedMessage> message;
  try {
    message.emplace(co_await read_within([&] { return read_daemon_message(conn); }, std::chrono::milliseconds(500)));
  } catch (const base::Error&) {
    // No reason could be read, so the caller goes on to report its own write error.
    co_return;
  }
  uint16_t which = 0;
  try {
    which = received_reply_kind(*message);
  } catch (const base::Error&) {
    co_return;
  }
  // Kind 1 is the rejection, the one reply that explains why the write failed.
  if (which != 1) co_return;
  proto::Reply reply = decode_daemon_reply(*message);
  throw base::errorf("rejected: {}", std::get<proto::reply::Rejected>(reply).message);
}

}  // namespace

asio::awaitable<DaemonConnection> open_daemon_connection(const StateHome& home,
                                                        std::span<const proto::Request> requests) {
  const std::string path = control_socket_path(home).string();
  std::optional<base::UnixSocket> socket;
  try {
    socket.emplace(co_await base::connect_unix(path));
  } catch (const base::Error& e) {
    throw connect_failure(path, e);
  }
  DaemonConnection conn(std::move(*socket));
  {
    // The hello must be the first frame in the buffer. The requests follow it in the same flush,
    // which saves a round trip, but their answers still come after the hello's.
    proto::MessageBuilder message;
    proto::write_cli_hello(client_label(), message.initRoot<proto::schema::Request>());
    proto::append_frame(message, conn.write_buf());
  }
  for (const auto& request : requests) {
    proto::MessageBuilder message;
    proto::write_request(request, message.initRoot<proto::schema::Request>());
    proto::append_frame(message, conn.write_buf());
  }
  // The exception is kept for later because co_await is not allowed inside a catch handler, and
  // looking for the refusal has to suspend.
  std::exception_ptr write_failure;
  try {
    co_await flush_connection(conn);
  } catch (const base::Error&) {
    write_failure = std::current_exception();
  }
  if (write_failure) {
    // A daemon that refuses the connection answers before reading the
    // hello and may close its side first: its reason is waiting unread.
    co_await refusal_waiting(conn);
    // Reached only when no refusal was found; otherwise refusal_waiting has thrown the daemon's
    // reason in place of the write error.
    std::rethrow_exception(write_failure);
  }
  co_return conn;
}

// Reads with read_daemon_message, not next_reply, because the very first message has to be the
// hello's answer. Kind 0 accepts and kind 1 rejects; anything else, even a pushed event, is an
// error at this point.
asio::awaitable<void> expect_hello_answer(DaemonConnection& conn, std::chrono::milliseconds limit) {
  ReceivedMessage message = co_await read_within([&] { return read_daemon_message(conn); }, limit);
  uint16_t which = received_reply_kind(message);
  if (which == 0) co_return;
  if (which == 1) {
    proto::Reply reply = decode_daemon_reply(message);
    throw base::errorf("rejected: {}", std::get<proto::reply::Rejected>(reply).message);
  }
  throw unexpected_reply_error(which);
}

// Only the hello's answer is consumed. Replies to `requests` are still to come on the returned
// connection, and the caller must read them in the order it gave the requests.
asio::awaitable<DaemonConnection> connect_daemon_with(const StateHome& home, std::span<const proto::Request> requests,
                                                      std::chrono::milliseconds limit) {
  DaemonConnection conn = co_await open_daemon_connection(home, requests);
  co_await expect_hello_answer(conn, limit);
  co_return conn;
}

asio::awaitable<DaemonConnection> connect_daemon(const StateHome& home, std::chrono::milliseconds limit) {
  co_return co_await connect_daemon_with(home, {}, limit);
}

asio::awaitable<std::vector<proto::SessionInfo>> list_sessions(DaemonConnection& conn) {
  const proto::Request request = proto::request::ListSessions{};
  co_await send_request(conn, request);
  co_return co_await receive_sessions(conn);
}

// Separate from the sending, so it also serves a ListSessions that went out together with the
// hello. The `true` keeps next_reply from skipping the list as an unasked one.
asio::awaitable<std::vector<proto::SessionInfo>> receive_sessions(DaemonConnection& conn) {
  ReceivedMessage message = co_await next_reply_within(conn, reply_deadline, true);
  proto::Reply reply = decode_daemon_reply(message);
  if (auto* s = std::get_if<proto::reply::Sessions>(&reply)) co_return std::move(s->sessions);
  throw reply_to_error(std::move(reply));
}

// Silence counts as success: only an Error reply within the window throws, and other replies are
// ignored. A failed read does not end the wait early, since `||` keeps waiting for the timer, but
// the outcome is the same return.
asio::awaitable<void> await_done(DaemonConnection& conn, std::chrono::milliseconds window) {
  asio::steady_timer timer(co_await asio::this_coro::executor, window);
  std::optional<ReceivedMessage> message;
  try {
    auto r = co_await (next_reply(conn) || timer.async_wait(asio::use_awaitable));
    if (r.index() == 1) co_return;
    message.emplace(std::move(std::get<0>(r)));
  } catch (const base::Error&) {
    // The connection ended or broke: the daemon has nothing to object.
    co_return;
  }
  // Stands outside the try, so that the daemon's error reaches the caller and is not swallowed by
  // the catch above.
  proto::Reply reply = decode_daemon_reply(*message);
  if (auto* e = std::get_if<proto::viewer_message::Error>(&reply)) throw base::Error(std::move(e->message));
}

asio::awaitable<void> request_confirmed(const StateHome& home, uint64_t approval_id, bool allow,
                                        std::chrono::milliseconds window) {
  DaemonConnection conn = co_await connect_daemon(home);
  const proto::Request request = proto::request::Approve{allow, approval_id};  // named: see send_request
  co_await send_request(conn, request);
  asio::steady_timer deadline(co_await asio::this_coro::executor, window);
  // `||` waits for the first success, so a failure is handed back as a
  // value; thrown, it would lose the race to the deadline.
  auto wait_confirmation = [&]() -> asio::awaitable<std::exception_ptr> {
    try {
      for (;;) {
        // next_reply would not do here: it skips the approval-resolved message, which is the
        // confirmation being waited for.
        ReceivedMessage message = co_await read_daemon_message(conn);
        proto::Reply reply = decode_daemon_reply(message);
        if (auto* e = std::get_if<proto::viewer_message::Error>(&reply)) throw base::Error(std::move(e->message));
        // Resolutions of other requests are read and passed over. With `allow` true, a matching
        // message with `approved` false throws; one with `approved` true ends the wait.
        if (auto* r = std::get_if<proto::viewer_message::ApprovalResolved>(&reply); r && r->request_id == approval_id) {
          // Someone else may have settled it first, the other way: that is
          // not the answer the user gave.
          if (r->approved != allow)
            throw base::errorf("request {} was already decided by {}", approval_id, r->decided_by);
          co_return nullptr;
        }
      }
    } catch (...) {
      co_return std::current_exception();
    }
  };
  // The window starts after the request was sent; connecting has its own limit. Index 0 means the
  // wait ended by itself, with a null pointer for success or the failure to throw again.
  auto r = co_await (wait_confirmation() || deadline.async_wait(asio::use_awaitable));
  if (r.index() == 0) {
    if (auto failure = std::get<0>(r)) std::rethrow_exception(failure);
    co_return;
  }
  if (r.index() == 1) throw base::errorf("no confirmation from the daemon for request {}", approval_id);
}

// The daemon answers killSession and renameSession only when they fail,
// and answers requests in order: a ping behind it that comes back as pong
// proves the request went through without an error.
asio::awaitable<void> confirm_processed(DaemonConnection& conn) {
  // The token ties the pong to this ping. If the earlier request failed, its error comes first and
  // is thrown below as that request's result. Each pass of the loop either returns or throws.
  constexpr uint64_t token = 0x6b696c6c;
  const proto::Request ping = proto::request::Ping{token};
  co_await send_request(conn, ping);
  for (;;) {
    ReceivedMessage message = co_await next_reply_within(conn);
    proto::Reply reply = decode_daemon_reply(message);
    if (auto* pong = std::get_if<proto::reply::Pong>(&reply); pong && pong->value == token) co_return;
    throw reply_to_error(std::move(reply));
  }
}

namespace {

asio::awaitable<uint64_t> created_id(DaemonConnection& conn) {
  ReceivedMessage message = co_await next_reply_within(conn);
  co_return created_session_id(message);
}

}  // namespace

asio::awaitable<uint64_t> request_new_session(const StateHome& home, std::vector<std::string> command,
                                              proto::SessionOptions options, std::optional<std::string> cwd,
                                              uint16_t cols, uint16_t rows) {
  DaemonConnection conn = co_await connect_daemon(home);
  proto::request::NewSession req;
  req.cols = cols;
  req.rows = rows;
  req.command = std::move(command);
  req.cwd = cwd ? std::move(cwd) : std::optional<std::string>(std::string());
  req.options = std::move(options);
  co_await send_request(conn, req);
  co_return co_await created_id(conn);
}

// Unlike request_new_session, this sends no options and no working directory, only the id of the
// session it refers to.
asio::awaitable<uint64_t> request_new_session_in(const StateHome& home, uint64_t target,
                                                 std::vector<std::string> command, uint16_t cols, uint16_t rows) {
  DaemonConnection conn = co_await connect_daemon(home);
  proto::request::NewSessionIn req;
  req.cols = cols;
  req.rows = rows;
  req.session_id = target;
  req.command = std::move(command);
  co_await send_request(conn, req);
  co_return co_await created_id(conn);
}

}  // namespace zezozuzizovu
