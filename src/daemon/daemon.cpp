#include "daemon/daemon.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <csignal>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "base/pty.hpp"
#include "base/socket.hpp"
#include "base/prefault.hpp"
#include "base/thread.hpp"
#include "daemon/approval_table.hpp"
#include "daemon/github.hpp"
#include "daemon/peer.hpp"
#include "core/identity_key.hpp"
#include "p2p/endpoint.hpp"
#include "proto/access_level.hpp"
#include "session/launcher.hpp"
#include "session/registry.hpp"
#include "session/restore.hpp"
#include "session/limits.hpp"
#include "daemon/local.hpp"
#include "daemon/successor.hpp"
#include "daemon/upgrade.hpp"
#include "sandbox/agent.hpp"
#include "sandbox/session_sandbox.hpp"
#include "core/tokens.hpp"
#include "ssh/ca.hpp"
#include "version.hpp"
#include "core/log_targets.hpp"
#include "daemon/context.hpp"

namespace zezozuzizovu {

namespace asio = boost::asio;

namespace {

// The daemon thread and this many more run the runtime: one thread does
// the I/O, a second only woke up on every event to take part of it.
constexpr int runtime_workers = 0;
// The daemon's log past this size goes to "daemon.log.1".
constexpr uint64_t daemon_log_limit = 16 << 20;
constexpr uint64_t banner_ticket_seconds = 600;

// The current endpoint, read by the ticket minter from any task.
struct EndpointSlot {
  std::mutex mu;
  p2p::Endpoint endpoint;
};

asio::awaitable<void> wait_for_shutdown_signal(std::shared_ptr<asio::signal_set> signals,
                                               std::shared_ptr<MainEvents> events) {
  boost::system::error_code ec;
  const int sig = co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  base::log::debug(log_target::daemon, "signal {}", sig);
  co_await events->async_send(boost::system::error_code{}, MainEvent(main_event::Shutdown{}),
                              asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> accept_incoming(p2p::Endpoint endpoint, std::shared_ptr<DaemonContext> context,
                                      std::shared_ptr<MainEvents> events, uint64_t generation) {
  auto ex = context->runtime;
  for (;;) {
    std::optional<p2p::Incoming> incoming;
    try {
      incoming = co_await endpoint.accept();
    } catch (const std::exception& e) {
      base::log::warn(log_target::daemon, "endpoint accept: {}", e.what());
    }
    if (!incoming) break;
    asio::co_spawn(asio::make_strand(ex), serve_incoming(std::move(*incoming), context), asio::detached);
  }
  boost::system::error_code ec;
  co_await events->async_send(boost::system::error_code{}, MainEvent(main_event::EndpointClosed{generation}),
                              asio::redirect_error(asio::use_awaitable, ec));
}

// Session sockets the upgrade carried: each listener is ours again and
// served by the handler, under the same path.
void restore_session_sockets(const Registry& registry, std::vector<CarriedSocket> sockets,
                             const SessionSocketHandler& handler) {
  for (auto& s : sockets) {
    try {
      base::set_cloexec(s.fd.get(), true);
    } catch (const base::Error& e) {
      base::log::warn(log_target::daemon, "session {}: socket not restored: {}", s.session_id, e.one_line());
      continue;
    }
    const int raw = s.fd.get();
    SocketTask task = handler(s.session_id, std::move(s.fd));
    registry.insert_socket(s.session_id, SocketEntry{s.path, std::move(task), raw});
  }
}

// Takes the carried control socket over; every failure ends the daemon.
base::UniqueFd inherit_control_socket(base::UniqueFd fd) {
  base::set_cloexec(fd.get(), true);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0)
    throw base::os_error("the inherited control socket");
  return fd;
}

// The session-socket handler lives in the registry, which the context
// holds: it keeps only a weak reference so the two do not keep each other.
SessionSocketHandler session_socket_handler(std::weak_ptr<DaemonContext> weak) {
  return [weak](uint64_t session, base::UniqueFd listener) -> SocketTask {
    auto context = weak.lock();
    if (!context) return SocketTask{[] {}};
    return spawn_session_accept(std::move(context), session, std::move(listener));
  };
}

}  // namespace

// The kernel's name, not /etc/hostname: inside the outer sandbox that file
// is the image's, while the UTS namespace is still the machine's.
std::string read_hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  std::string s = buf;
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "localhost";
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

std::string_view web_client_url() { return FERROWLIGHT_WEB_URL; }

namespace {

std::string banner_with(std::string_view open_line) {
  return fmt::format(
      "ferrowlight daemon ready ({})\n"
      "open: {}\n"
      "(tickets expire after 10 minutes; browsers exchange them for a credential; `ferrowlight ticket` mints more)\n"
      "ssh: `ferrowlight enroll` prints the scp command for a client\n",
      FERROWLIGHT_VERSION_TEXT, open_line);
}

}  // namespace

std::string ready_banner(std::string_view ticket) { return banner_with(fmt::format("{}#t={}", web_client_url(), ticket)); }

std::string ready_banner_for_log() {
  return banner_with(fmt::format("{} (the link went to the terminal that started the daemon)", web_client_url()));
}

// Follows the registry's events: a removed session loses its socket and
// every approved join that names it.
asio::awaitable<void> watch_session_events(Registry registry, std::weak_ptr<DaemonContext> weak,
                                           SessionEvents::Receiver events) {
  for (;;) {
    auto r = co_await events.recv();
    if (r.closed()) co_return;
    auto* item = r.value();
    if (!item) continue;  // lagged: the missed events are not replayed
    if (!std::holds_alternative<session_event::Removed>(item->second)) continue;
    const uint64_t id = item->first;
    registry.remove_session_socket(id);
    if (auto context = weak.lock()) {
      context->approvals->forget_session(id);
      context->forget_join_pairs(id);
    }
  }
}

namespace {

// After a hand-over the carried sessions wait for this start-up: the TLS
// library of the endpoint, loaded once per process, is made ready beside the
// steps before it, on a thread of its own.
void preload_for_handoff() {
  try {
    base::spawn_detached("the start-up helper", [] { p2p::preload_tls(); });
  } catch (const base::Error&) {
    // They are then loaded where they are first used.
  }
}

// The carried snapshots decode on a thread of their own while GitHub access
// starts; the sessions are restored only once both have gone well. The
// sessions stay where they are until the answer has come.
class CarriedSnapshots {
 public:
  using Decoded = std::variant<std::vector<vt::TerminalPtr>, base::Error>;

  explicit CarriedSnapshots(const std::vector<CarriedSession>& carried) : carried_(&carried) {
    auto [tx, rx] = base::oneshot<Decoded>();
    try {
      base::spawn_detached("the snapshot decoder", [carried = carried_, tx = std::move(tx)]() mutable {
        try {
          tx.send(decode_carried_snapshots(*carried));
        } catch (const base::Error& e) {
          tx.send(e);
        }
      });
      decoding_.emplace(std::move(rx));
    } catch (const base::Error&) {
      // Decoded when asked for, here.
    }
  }

  // The decoder reads the carried state: it is done with it once this is.
  asio::awaitable<Decoded> result() {
    if (!decoding_) {
      try {
        co_return decode_carried_snapshots(*carried_);
      } catch (const base::Error& e) {
        co_return e;
      }
    }
    auto answer = co_await decoding_->recv();
    decoding_.reset();
    FL_INVARIANT(answer.has_value(), "the snapshot decoder answers");
    co_return std::move(*answer);
  }

  asio::awaitable<void> settle() {
    if (decoding_) (void)co_await result();
  }

 private:
  const std::vector<CarriedSession>* carried_;
  std::optional<base::OneshotReceiver<Decoded>> decoding_;
};

// GitHub access, before any session exists; the proxy serves host sessions
// too. After an upgrade it takes the carried listener, and a failure goes
// back to the executable that carried the sessions.
asio::awaitable<std::shared_ptr<GithubManager>> start_daemon_github(DaemonStart& start,
                                                                    std::optional<ReadHandoff>& handoff,
                                                                    std::optional<CarriedSnapshots>& snapshots) {
  std::optional<CarriedProxy> carried;
  if (handoff) carried = std::exchange(handoff->state.proxy, std::nullopt);
  std::optional<base::Error> failed;
  std::optional<ProxyHandoff> carried_part;
  try {
    GithubStart gs =
        daemon_github_start(start.home, start.github_policy, start.github_policy_module, std::move(carried));
    carried_part = gs.handoff;
    co_return co_await start_github(std::move(gs));
  } catch (const base::Error& e) {
    failed = e;
  }
  // The executable a failed successor went back to is the one that ran
  // these sessions: it never gives them up over its GitHub access. What it
  // cannot read now it refuses, and says so.
  if (handoff && is_fallback_start()) {
    base::log::warn(log_target::daemon, "GitHub access refuses every request: {}", failed->one_line());
    try {
      GithubStart gs = daemon_github_start(start.home, start.github_policy, start.github_policy_module, std::nullopt);
      gs.handoff = std::move(carried_part);
      gs.refuse_all = fmt::format("GitHub access is off: {}", failed->one_line());
      co_return co_await start_github(std::move(gs));
    } catch (const base::Error& e) {
      base::log::warn(log_target::daemon, "GitHub access is off: {}", e.one_line());
      co_return nullptr;
    }
  }
  if (!handoff) throw *failed;
  co_await snapshots->settle();
  throw fallback_to_previous_daemon(std::move(*handoff), *failed);
}

// The sessions an upgrade carried; when they cannot be restored, back to the
// executable that carried them.
asio::awaitable<void> restore_carried_sessions(Registry& registry, ReadHandoff& handoff, CarriedSnapshots& snapshots) {
  std::optional<base::Error> failed;
  CarriedSnapshots::Decoded screens = co_await snapshots.result();
  base::log::info(log_target::handoff, "stage decoded");
  if (auto* e = std::get_if<base::Error>(&screens)) {
    failed = *e;
  } else {
    try {
      registry.restore_sessions(handoff.state.frozen, std::get<0>(std::move(screens)));
    } catch (const base::Error& e) {
      failed = e;
    }
  }
  if (failed) throw fallback_to_previous_daemon(std::move(handoff), *failed);
  base::log::info(log_target::handoff, "stage restored");
  raise_viewer_ids(handoff.state.next_viewer_id);
}

// Join ids go on where the previous daemon left them, and the requests it
// could not carry are remembered as gone.
void adopt_carried_approvals(DaemonContext& context, HandoffState& state) {
  context.join_pairs.insert(state.join_pairs.begin(), state.join_pairs.end());
  context.approvals->raise_next_id(state.next_approval_id);
  context.approvals_not_carried = std::move(state.pending_approval_ids);
}

// The web-client server, a task of its own that nothing waits for.
void start_web_server(DaemonStart& start, const asio::any_io_executor& runtime) {
  if (!start.serve_web) return;
  if (start.serve_web_client)
    asio::co_spawn(runtime, start.serve_web_client(*start.serve_web, start.web_dir.value_or("web/dist")),
                   asio::detached);
  else
    base::log::warn(log_target::daemon, "web server {}: not started: no web-client server was given",
                    *start.serve_web);
}

}  // namespace

asio::awaitable<void> run_daemon(DaemonStart start) {
  auto ex = co_await asio::this_coro::executor;
  // Runs on a strand; the runtime itself is what tasks are spread over.
  asio::any_io_executor runtime = ex;
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) runtime = s->get_inner_executor();

  // Every caller hands over the request server; without it no connection
  // could ever be answered.
  if (!start.serve) throw base::errorf("starting the daemon: no request server to serve connections");
  // identity
  IdentitySecret secret = load_identity_key(start.home);
  // registry. Sessions run on the host: no sandbox settings.
  Registry registry = new_registry();
  if (start.session_sandboxes) {
    registry.set_sandbox_context(start.session_sandboxes);
    registry.set_join_settings(JoinSettings{start.session_sandboxes->exe.string(),
                                            ferrowlight_sandbox::agent_command(ferrowlight_sandbox::Agent::Claude, {})});
  }
  std::optional<ReadHandoff> handoff = std::move(start.handoff);
  std::optional<CarriedSnapshots> snapshots;
  if (handoff) {
    // The decoder's thread first: a thread started while the helper loads
    // the TLS library waits for that load to end (it holds the loader's lock).
    snapshots.emplace(handoff->state.frozen.sessions);
    preload_for_handoff();
  }
  std::shared_ptr<GithubManager> github = co_await start_daemon_github(start, handoff, snapshots);
  if (handoff) {
    base::log::info(log_target::handoff, "stage github ready");
    co_await restore_carried_sessions(registry, *handoff, *snapshots);
  }
  // leftovers of earlier upgrades
  clean_upgrade_dir(start.home);
  // The endpoint and its slot.
  auto slot = std::make_shared<EndpointSlot>();
  slot->endpoint = bind_endpoint(runtime, start.relay_url, secret);
  uint64_t endpoint_generation = 1;
  // token key
  auto token_key = std::make_shared<const TokenKey>(derive_token_key(secret.seed()));
  // The context.
  auto events = std::make_shared<MainEvents>(runtime, main_event_slots);
  auto context = std::make_shared<DaemonContext>();
  context->runtime = runtime;
  context->version = std::string(daemon_version);
  context->hostname = read_hostname();
  context->home = start.home.home;
  *context->registry = registry;
  context->token_key = token_key;
  context->ticket_minter = make_mint_ticket(token_key, [slot] {
    std::lock_guard lk(slot->mu);
    return slot->endpoint.addr();
  });
  context->upgrade_requests = events;
  context->serve_connection = std::move(start.serve);
  if (handoff) adopt_carried_approvals(*context, handoff->state);
  context->serve_control_mode = std::move(start.serve_control_mode);
  context->program = start.program;
  context->ssh_ca = std::make_shared<const ssh::SshCa>(ssh::build_ssh_ca(secret, context->hostname, start.program));
  context->serve_ssh = std::move(start.serve_ssh);
  install_github(*context, github);
  context->check_restart = [home = start.home, policy = start.github_policy, module = start.github_policy_module] {
    check_github_start(daemon_github_start(home, policy, module, std::nullopt));
  };
  // session sockets come to our accept loops
  registry.set_session_socket_handler(session_socket_handler(context));
  // and so do those an upgrade carried
  if (handoff)
    restore_session_sockets(registry, std::move(handoff->state.frozen.sockets), session_socket_handler(context));
  // session-event watcher
  asio::co_spawn(asio::make_strand(runtime), watch_session_events(registry, context, registry.session_events().subscribe()),
                 asio::detached);
  // The control socket.
  const std::string sock_path = (start.home.home / "sock").string();
  base::UniqueFd listener;
  if (handoff && handoff->state.control_socket_fd.valid())
    listener = inherit_control_socket(std::move(handoff->state.control_socket_fd));
  else
    listener = bind_control_socket(sock_path);
  const int control_fd = listener.get();
  // From here on every way out of the daemon removes the socket file.
  struct SocketFile {
    std::string path;
    ~SocketFile() { (void)::unlink(path.c_str()); }
  } socket_file{sock_path};
  base::log::info(log_target::daemon, "control socket {}", sock_path);
  {
    std::optional<base::UnixAcceptor> acceptor;
    try {
      acceptor.emplace(base::unix_acceptor(runtime, std::move(listener)));
    } catch (const std::exception& e) {
      if (handoff) throw base::Error(std::vector<std::string>{"the inherited control socket", e.what()});
      throw;
    }
    asio::co_spawn(asio::make_strand(runtime), accept_control(std::move(*acceptor), context), asio::detached);
  }
  // the local connections an upgrade carried; then the rest of the
  // state goes, its in-memory file with it.
  if (handoff) {
    if (start.resume) start.resume(std::move(handoff->state.connections), context);
    base::log::info(log_target::handoff, "stage resumed");
    close_image_descriptor(handoff->state.executable);
    handoff.reset();
  }
  start_web_server(start, runtime);
  // the banner's ticket, never into a log
  const std::string ticket =
      start.banner_link ? context->ticket_minter(AccessLevel::ReadWrite, banner_ticket_seconds) : std::string();

  // The signal handlers go in before the banner, so a SIGTERM sent as soon
  // as it shows is not lost.
  auto signals = std::make_shared<asio::signal_set>(runtime, SIGTERM, SIGINT);
  asio::co_spawn(asio::make_strand(runtime), wait_for_shutdown_signal(signals, events), asio::detached);

  // banner
  const std::string banner = start.banner_link ? ready_banner(ticket) : ready_banner_for_log();
  std::fwrite(banner.data(), 1, banner.size(), start.banner);
  std::fflush(start.banner);

  // main loop
  asio::co_spawn(asio::make_strand(runtime), accept_incoming(slot->endpoint, context, events, endpoint_generation),
                 asio::detached);
  // The start is done: the code it ran, an idle daemon need not hold.
  (void)base::release_code_pages();
  for (;;) {
    boost::system::error_code ec;
    MainEvent ev = co_await events->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (auto* closed = std::get_if<main_event::EndpointClosed>(&ev)) {
      if (closed->generation != endpoint_generation) continue;
      break;
    }
    if (auto* up = std::get_if<UpgradeRequest>(&ev)) {
      p2p::Endpoint current;
      {
        std::lock_guard lk(slot->mu);
        current = slot->endpoint;
      }
      if (!co_await serve_upgrade(std::move(*up), start.home, registry, context, current, control_fd)) continue;
      try {
        p2p::Endpoint fresh = bind_endpoint(runtime, start.relay_url, secret);
        {
          std::lock_guard lk(slot->mu);
          slot->endpoint = fresh;
        }
        ++endpoint_generation;
        asio::co_spawn(asio::make_strand(runtime), accept_incoming(fresh, context, events, endpoint_generation),
                       asio::detached);
      } catch (const std::exception& e) {
        const auto* be = dynamic_cast<const base::Error*>(&e);
        base::log::warn(log_target::daemon, "cannot bind the endpoint again after the failed upgrade: {}",
                        be ? be->one_line() : std::string(e.what()));
        break;
      }
      continue;
    }
    break;  // shutdown signal
  }

  base::log::info(log_target::daemon, "shutting down");
  signals->cancel();
  events->close();
  p2p::Endpoint endpoint;
  {
    std::lock_guard lk(slot->mu);
    endpoint = slot->endpoint;
  }
  co_await endpoint.close();
}

void run_daemon_runtime(DaemonStart start) {
  // Every session holds descriptors of its own: the default soft limit
  // would cap the daemon at about a hundred of them.
  base::raise_open_file_limit();
  // A daemon started in the background writes to the log of its home: kept
  // within twice this, whatever a peer makes it write.
  base::log::rotate_at((start.home.home / "daemon.log").string(), daemon_log_limit);
  const uint64_t budget = set_session_memory_budget();
  base::log::info(log_target::daemon, "memory budget for screens and scrollback: {} MiB", budget >> 20);
  asio::io_context io(runtime_workers + 1);
  auto work = asio::make_work_guard(io);
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(asio::make_strand(io), run_daemon(std::move(start)), [&](std::exception_ptr e) {
    error = e;
    done = true;
    work.reset();
    io.stop();
  });
  std::vector<std::thread> workers;
  for (int i = 0; i < runtime_workers; ++i)
    workers.emplace_back([&io] {
      set_thread_name("daemon-worker");
      io.run();
    });
  io.run();
  io.stop();
  for (auto& t : workers) t.join();
  FL_INVARIANT(done, "the runtime stops only when the daemon has ended");
  // Leaving drops the runtime; tasks still pending are destroyed, not awaited.
  if (error) std::rethrow_exception(error);
}

}  // namespace zezozuzizovu
