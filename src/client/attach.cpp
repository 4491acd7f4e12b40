#include "client/attach.hpp"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "client/attach_io.hpp"
#include "client/attach_loop.hpp"
#include "client/attach_terminal.hpp"
#include "core/helpers.hpp"
#include "core/identity.hpp"
#include "core/replies.hpp"
#include "proto/reply.hpp"
#include "proto/wire_stream.hpp"
#include "screen/query_filter.hpp"
#include "core/log_targets.hpp"

namespace zezozuzizovu {

namespace asio = boost::asio;
namespace proto = ferrowlight_proto;
namespace si = proto::stream_input;

namespace {

constexpr std::string_view daemon_went_away = "the daemon went away";

// The daemon no longer has the session: attaching again cannot help.
struct SessionNotFound : base::Error {
  using base::Error::Error;
};

}  // namespace

std::string session_exited_message(uint64_t session_id, std::optional<int32_t> status) {
  if (!status) return "session ended";
  if (*status == 0) return "session exited";
  auto name = program_name();
  return fmt::format("session {} exited with status {}; `{} attach {}` shows its last screen, `{} ls` its state",
                     session_id, *status, name, session_id, name);
}

asio::awaitable<InlineAttach> open_inline_attach(const StateHome& home, uint64_t session_id, TerminalIo io) {
  InlineAttach result;
  // The attach rides behind the hello, so the first screen costs one round
  // trip to the daemon.
  // Painted by the daemon: the client has no screen to decode before the first paint.
  const proto::Request attach = proto::request::AttachInline{1, session_id, true};
  result.session_connection =
      std::make_shared<DaemonConnection>(co_await open_daemon_connection(home, std::span(&attach, 1)));
  auto& conn = *result.session_connection;
  co_await expect_hello_answer(conn);
  {
    ReceivedMessage reply = co_await next_reply_within(conn);
    if (received_reply_kind(reply) != ferrowlight_proto::schema::Reply::ATTACH_INLINE_OK) {
      proto::Reply answer = decode_daemon_reply(reply);
      const auto* refused = std::get_if<proto::viewer_message::Error>(&answer);
      if (refused && refused->code == proto::ErrorCode::NotFound) throw SessionNotFound(refused->message);
      throw reply_to_error(std::move(answer));
    }
  }
  auto size = terminal_size(io.out_fd).value_or(std::make_pair<uint16_t, uint16_t>(80, 24));
  proto::frame_stream_input(conn.write_buf(), si::TakeControl{});
  proto::frame_stream_input(conn.write_buf(), si::Resize{size.first, size.second, 0, 0});
  co_await flush_connection(conn);
  // The prompts' connection only once the attach is answered: the daemon
  // paints the screen meanwhile instead of serving this one first.
  if (!home.session_socket) {
    try {
      const proto::Request asks[] = {proto::request::ListApprovals{}, proto::request::GithubStatus{}};
      // Its hello's answer is read by the loop, which passes it over; a
      // refusal simply closes it.
      result.event_connection = std::make_shared<DaemonConnection>(co_await open_daemon_connection(home, asks));
    } catch (const base::Error& e) {
      base::log::debug(log_target::cli, "no prompts for this attachment: {}", e.one_line());
    }
  }
  co_return result;
}

asio::awaitable<void> attach_session(const StateHome& home, uint64_t session_id, TerminalIo io) {
  using attach_detail::AttachedLoop, attach_detail::Hub, attach_detail::LoopEvent, attach_detail::PostBox,
      attach_detail::StdinWatch, attach_detail::TermSignal;
  if (!terminal_size(io.out_fd)) throw base::Error("`attach` needs a terminal");
  InlineAttach conns = co_await open_inline_attach(home, session_id, io);

  std::optional<AttachEnd> end;
  std::exception_ptr failure;
  {
    attach_detail::SavedTerminal terminal(io.in_fd);
    auto ex = co_await asio::this_coro::executor;
    auto hub = std::make_shared<Hub>(ex);
    auto box = std::make_shared<PostBox>();
    box->executor = ex;
    box->hub = hub;
    auto stdin_watch = std::make_shared<StdinWatch>(ex, io.in_fd);
    struct Close {
      std::shared_ptr<PostBox> box;
      std::shared_ptr<StdinWatch> watch;
      ~Close() {
        box->close();
        watch->close();
      }
    } close{box, stdin_watch};

    auto winch = std::make_shared<asio::signal_set>(ex);
    auto term = std::make_shared<asio::signal_set>(ex);
    try {
      winch->add(SIGWINCH);
      term->add(SIGTERM);
      term->add(SIGHUP);
      term->add(SIGINT);
    } catch (const boost::system::system_error& e) {
      throw base::os_error("watching window-size changes", e.code().value());
    }
    asio::co_spawn(ex, attach_detail::watch_signals(hub, winch, true), asio::detached);
    asio::co_spawn(ex, attach_detail::watch_signals(hub, term, false), asio::detached);
    asio::co_spawn(ex, attach_detail::read_stdin(hub, stdin_watch), asio::detached);

    // Lives across re-attachments: it knows what the terminal was last told.
    QueryFilter filter;
    try {
      for (;;) {
        AttachedLoop loop(std::move(conns), session_id, hub, box, io, filter, stdin_watch);
        AttachEnd r = co_await loop.run();
        if (!std::holds_alternative<attach_end::Lost>(r)) {
          end = std::move(r);
          break;
        }
        // Attach again every 250 ms for up to 30 s: a restarted daemon keeps
        // the session. A hang-up, a kill or the end of input ends the waiting.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool again = false;
        while (!again) {
          co_await hub->nap(std::chrono::milliseconds(250));
          if (const LoopEvent* last = hub->pending_last()) {
            if (const auto* t = std::get_if<TermSignal>(last)) end = attach_end::Signalled{t->signo};
            else end = attach_end::Ended{"stdin closed"};
            break;
          }
          try {
            conns = co_await open_inline_attach(home, session_id, io);
            again = true;
          } catch (const SessionNotFound&) {
            break;
          } catch (const base::Error&) {
            if (std::chrono::steady_clock::now() >= deadline) break;
          }
        }
        if (end) break;
        if (!again) {
          end = attach_end::Ended{std::string(daemon_went_away)};
          break;
        }
      }
    } catch (...) {
      failure = std::current_exception();
    }
    boost::system::error_code ec;
    winch->cancel(ec);
    term->cancel(ec);
    // Every way out gives the user's terminal back clean.
    attach_detail::restore_user_terminal(io, filter, end && std::holds_alternative<attach_end::Signalled>(*end));
    terminal.restore();
  }
  if (failure) std::rethrow_exception(failure);
  if (auto* s = std::get_if<attach_end::Signalled>(&*end)) {
    // The terminal is ours again; now let the signal do what it came for.
    std::fflush(nullptr);
    ::signal(s->signo, SIG_DFL);
    ::raise(s->signo);
    co_return;
  }
  const auto& reason = std::get<attach_end::Ended>(*end).reason;
  if (reason == daemon_went_away) {
    // Not a way the user chose to leave: the command fails with it.
    std::fwrite("\r\n", 1, 2, stderr);
    std::fflush(stderr);
    throw base::Error(reason);
  }
  std::string line = fmt::format("\r\n[{}: {}]\n", program_name(), reason);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zezozuzizovu
