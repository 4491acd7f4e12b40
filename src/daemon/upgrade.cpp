/*
 * Upgrades the daemon in place: a candidate executable is probed, the sessions are frozen, and
 * their state is written to a descriptor that the candidate inherits through exec. Before the
 * freeze, a refusal only has to remove the candidate and answer the client; after it, failure must
 * also set the sessions running again. The client is answered before the exec, because a
 * successful one never returns. Probing, gathering and the exec go through run_blocking, so the
 * coroutine's executor is not held up by them.
 */
#include "daemon/upgrade.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/oneshot.hpp"
#include "base/sleep.hpp"
#include "base/syscall.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "core/text.hpp"
#include "daemon/approval_table.hpp"
#include "daemon/handoff.hpp"
#include "daemon/successor.hpp"
#include "p2p/endpoint.hpp"
#include "session/blocking.hpp"
#include "session/registry.hpp"
#include "version.hpp"
#include "core/log_targets.hpp"
#include "daemon/context.hpp"

extern char** environ;

namespace zezozuzizovu {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

struct RunOutput {
  std::string out;
  std::string err;
  // The raw value from waitpid, to be read with WIFEXITED and its relatives, not an exit code.
  int status = 0;
};

// Runs `path arg` with the daemon's environment, directory and standard
// input; both outputs are read to their end, all within `limit`.
RunOutput run_with_limit(const std::string& path, const char* arg, std::chrono::milliseconds limit) {
  // One deadline covers reading and reaping together, so a program that closes its outputs but
  // keeps running is bounded as well.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) < 0) throw base::os_error(fmt::format("running {} {}", path, arg));
  base::UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) < 0) throw base::os_error(fmt::format("running {} {}", path, arg));
  base::UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe ends are close-on-exec, but the copies dup2 makes at 1 and 2 are not, so the child
  // keeps just those.
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A signal mask and ignored signals survive an exec; the child therefore starts with nothing
  // blocked and default handling, whatever the daemon's calling thread has set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string p = path, a = arg;
  char* argv[] = {p.data(), a.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, p.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno, so it is passed on explicitly.
  if (rc != 0) throw base::os_error(fmt::format("running {} {}", path, arg), rc);
  // The parent's write ends must go now: while they are open the reads below never see end of file
  // and a finished child would still run into the deadline.
  out_w.reset();
  err_w.reset();
  RunOutput r;
  // SIGKILL cannot be caught, so the blocking wait that follows ends soon and no zombie is left.
  auto kill_and_reap = [&] {
    ::kill(pid, SIGKILL);
    int st = 0;
    base::retry_eintr([&] { return ::waitpid(pid, &st, 0); });
  };
  bool out_open = true, err_open = true;
  char buf[4096];
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than one millisecond left counts as expired. This also
    // keeps the poll timeout positive; a negative one would wait without end. With a limit of 2000
    // ms and 1500 ms used, poll gets 500.
    if (left.count() <= 0) {
      kill_and_reap();
      throw base::errorf("{} {} did not finish in time", path, arg);
    }
    // poll skips entries with a negative descriptor and reports no events for them, so a finished
    // output drops out while the indexes keep their meaning.
    pollfd fds[2] = {{out_open ? out_r.get() : -1, POLLIN, 0}, {err_open ? err_r.get() : -1, POLLIN, 0}};
    const int n = base::retry_eintr([&] { return ::poll(fds, 2, static_cast<int>(left.count())); });
    if (n < 0) {
      const int err = errno;
      kill_and_reap();
      throw base::os_error(fmt::format("running {} {}", path, arg), err);
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up is read like data because bytes may still be buffered. The stream counts as
      // finished only when read returns 0 or fails.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = base::retry_eintr([&] { return ::read(fds[i].fd, buf, sizeof buf); });
      if (got > 0) (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
      else (i == 0 ? out_open : err_open) = false;
    }
  }
  // Closed outputs do not prove that the child has exited, so its end is polled every 5 ms under
  // the same deadline.
  for (;;) {
    int st = 0;
    const pid_t w = base::retry_eintr([&] { return ::waitpid(pid, &st, WNOHANG); });
    if (w == pid) {
      r.status = st;
      return r;
    }
    if (w < 0) throw base::os_error(fmt::format("running {} {}", path, arg));
    if (std::chrono::steady_clock::now() >= deadline) {
      kill_and_reap();
      throw base::errorf("{} {} did not finish in time", path, arg);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string status_text(int st) {
  // On Linux an exit with code 3 arrives as 768 and prints as "exit status: 3"; a death by SIGKILL
  // prints as "signal: 9".
  if (WIFEXITED(st)) return fmt::format("exit status: {}", WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return fmt::format("signal: {}", WTERMSIG(st));
  return fmt::format("wait status {}", st);
}

// A probe of the candidate: `path arg`, successful, with output.
std::string probe_output(const std::string& path, const char* arg, std::chrono::milliseconds limit) {
  struct stat st{};
  if (::stat(path.c_str(), &st) < 0 || !S_ISREG(st.st_mode)) throw base::errorf("{} is not a file", path);
  RunOutput r = run_with_limit(path, arg, limit);
  // Trimming comes before the emptiness test, so output of nothing but blanks counts as a failed
  // probe.
  std::string text = std::string(base::trim_ascii_space(lossy_utf8(r.out)));
  if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0 || text.empty())
    throw base::errorf("{} {} failed ({}): {}", path, arg, status_text(r.status), base::trim_ascii_space(lossy_utf8(r.err)));
  return text;
}

// The endpoint is taken by value so that the coroutine frame holds it while the close races a
// timer.
asio::awaitable<void> close_endpoint(p2p::Endpoint endpoint) { co_await endpoint.close(); }

}  // namespace

std::string probe_version(const std::string& path, std::chrono::milliseconds limit) {
  std::string text = probe_output(path, "--version", limit);
  // A leading word is dropped unless it starts with a digit: "tool 1.2.3" gives "1.2.3", while
  // "1.2.3 beta" and a lone "tool" are returned whole.
  const auto space = text.find(' ');
  if (space != std::string::npos) {
    const std::string_view first(text.data(), space);
    if (first.empty() || !std::isdigit(static_cast<unsigned char>(first.front()))) return text.substr(space + 1);
  }
  return text;
}

void probe_handoff_format(const std::string& path, std::chrono::milliseconds limit) {
  std::string text;
  try {
    // data() is used as a C string here, so the query must end in a NUL, as a string literal does.
    text = probe_output(path, handoff_format_query.data(), limit);
  } catch (const base::Error& e) {
    throw e.context(fmt::format("{} cannot read this daemon's hand-over state", path));
  }
  // The formats it reads, separated by blanks.
  size_t i = 0;
  // Whole words are compared, so format 1 is not found in "12". For "3 4" and format 4 the first
  // word ends at index 1, the search goes on at 2 and matches there. Repeated blanks give empty
  // words, which match no number.
  while (i < text.size()) {
    const auto end = text.find_first_of(" \t\r\n", i);
    const std::string word = text.substr(i, end == std::string::npos ? std::string::npos : end - i);
    if (word == std::to_string(handoff_format)) return;
    if (end == std::string::npos) break;
    i = end + 1;
  }
  throw base::errorf("{} reads hand-over format {}, not {}", path, text, handoff_format);
}

// On success the sessions are still frozen, and the caller must either exec or resume them. On a
// base::Error they are resumed here before it is passed on, even when the freeze itself was what
// failed.
HandoffState gather_handoff_state(const Registry& registry, DaemonContext& context, int control_socket) {
  FrozenSessions frozen;
  try {
    frozen = registry.freeze_sessions();
  } catch (const base::Error&) {
    registry.resume_sessions();
    throw;
  }
  HandoffState state;
  state.frozen = std::move(frozen);
  try {
    state.executable = base::with_context("locating this executable", [] {
      std::string path = running_executable_path();
      // A replaced or removed image can only be run again through a
      // descriptor of it.
      if (path.ends_with(" (deleted)")) {
        // Opening /proc/self/exe reaches the image even after its file has been unlinked.
        base::UniqueFd image(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
        if (!image) throw base::os_error("opening /proc/self/exe");
        // This copy outlives image, which closes at the end of the block. Its number becomes the
        // path, for example /proc/self/fd/9, the form that exec_successor runs through the
        // descriptor.
        const int carried = base::dup_fd(image.get());
        path = fmt::format("/proc/self/fd/{}", carried);
      }
      return path;
    });
    const auto& line = remembered_command_line();
    // The program name is left out because exec_successor supplies argv[0] itself: {"d", "-v"} is
    // stored as {"-v"}.
    if (line.size() > 1) state.args.assign(line.begin() + 1, line.end());
    {
      std::lock_guard lk(context.join_pairs_mu);
      state.join_pairs.assign(context.join_pairs.begin(), context.join_pairs.end());
    }
    // The state gets a duplicate, so dropping it after a failure leaves the listening socket
    // itself open.
    state.control_socket_fd.reset(
        base::with_context("the control socket", [&] { return base::dup_fd(control_socket); }));
    // Absent when no daemon part carries a proxy: pointer 6 stays null.
    if (context.carry_proxy) state.proxy = context.carry_proxy();
  } catch (const base::Error&) {
    // Emptying the state first closes its duplicates before the sessions run again; carry_on in
    // serve_upgrade keeps the same order.
    state = HandoffState{};
    registry.resume_sessions();
    throw;
  }
  return state;
}

std::vector<CarriedConnection> take_parked_connections(DaemonContext& context,
                                                       std::vector<std::shared_ptr<void>>& keep_alive) {
  std::vector<ParkedConnection> parked;
  {
    // The list is swapped out under the lock, so the system calls and logging below run without
    // holding it.
    std::lock_guard lk(context.parked_connections_mu);
    parked.swap(context.parked_connections);
  }
  std::vector<CarriedConnection> records;
  for (auto& p : parked) {
    // From here the copy is the hand-over's and goes through the exec.
    try {
      base::set_cloexec(p.record.fd.get(), false);
    } catch (const base::Error& e) {
      // A connection that cannot be carried is logged as its viewer.
      base::log::warn(log_target::viewer, "viewer {}: not carried: {}", p.record.viewer_id, e.one_line());
      continue;  // its halves go with `parked`: the connection ends
    }
    records.push_back(std::move(p.record));
    // The original halves must live until the exec. Dropping a writer shuts down the sending
    // direction of the socket, and that would reach the carried duplicate as well, since both
    // refer to one socket.
    for (auto& k : p.keep_alive) keep_alive.push_back(std::move(k));
  }
  return records;
}

// Returns false when the upgrade was given up before the client was told yes. True means that the
// exec was tried and failed: the sessions run again, but the endpoint's close has already been
// started. When the exec succeeds nothing returns.
asio::awaitable<bool> serve_upgrade(UpgradeRequest request, StateHome home, Registry registry,
                                    std::shared_ptr<DaemonContext> context, p2p::Endpoint endpoint,
                                    int control_socket) {
  const std::string& name = request.file_name;
  // The name must be a plain entry of the upgrade directory, so "", "..", ".x" and "a/b" are
  // turned down. No path has been built yet, so nothing is unlinked.
  if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos) {
    request.reply.send(UpgradeAnswer(base::errorf("not a file name: {}", name)));
    co_return false;
  }
  const std::string path = (home.home / "upgrade" / name).string();
  // A refused candidate is not left behind.
  // The name is the client's: every line that carries it is cleaned.
  auto refuse = [&](const base::Error& e, std::string_view verb) {
    base::log::warn(log_target::daemon, "upgrade {}: {}", verb, clean_value(e.one_line()));
    (void)::unlink(path.c_str());
    // The answer follows the unlink, so a client that uploads again under the same name on hearing
    // it does not have the new file removed.
    request.reply.send(UpgradeAnswer(e));
  };

  // Stays empty when the context has no restart check. Otherwise it delivers an empty optional for
  // a passed check, or the error of a failed one.
  std::optional<base::OneshotReceiver<std::optional<base::Error>>> checked;
  if (context->check_restart) {
    auto [tx, rx] = base::oneshot<std::optional<base::Error>>();
    checked.emplace(std::move(rx));
    try {
      // The check runs on its own thread while the candidate is probed. Both catch branches send
      // an answer too, because a sender dropped without one would break the invariant where the
      // result is awaited.
      base::spawn_detached("the upgrade check", [check = context->check_restart, tx = std::move(tx)]() mutable {
        try {
          check();
          tx.send(std::nullopt);
        } catch (const base::Error& e) {
          tx.send(e);
        } catch (const std::exception& e) {
          tx.send(base::Error(e.what()));
        }
      });
    } catch (const base::Error& e) {
      refuse(e.context("a new daemon could not start"), "refused");
      co_return false;
    }
  }
  std::string version;
  try {
    auto probe = [path] {
      std::string v = probe_version(path);
      probe_handoff_format(path);
      return v;
    };
    version = co_await run_blocking<std::string>(std::move(probe));
  } catch (const base::Error& e) {
    // Leaving here does not wait for the check; its thread owns its copy of the function and the
    // sender.
    refuse(e, "refused");
    co_return false;
  }
  // A successor that cannot start would take every session with it: what
  // its start-up reads again is read now, beside the probe.
  if (checked) {
    // The outer optional tells whether an answer came at all, the inner one whether it is an
    // error.
    std::optional<std::optional<base::Error>> answer = co_await checked->recv();
    FL_INVARIANT(answer.has_value(), "the upgrade check answers");
    if (*answer) {
      refuse(answer->value().context("a new daemon could not start"), "refused");
      co_return false;
    }
  }
  base::log::info(log_target::daemon, "upgrading from {} to {} ({})", FERROWLIGHT_VERSION_TEXT, clean_value(version),
                  clean_value(path));

  // The freeze begins only now, after the probe and the check have passed, so a refused candidate
  // does not interrupt the sessions.
  HandoffState state;
  try {
    auto gather = [registry, context, control_socket] { return gather_handoff_state(registry, *context, control_socket); };
    state = co_await run_blocking<HandoffState>(std::move(gather));
  } catch (const base::Error& e) {
    refuse(e, "abandoned");
    co_return false;
  }
  state.version = FERROWLIGHT_VERSION_TEXT;
  base::log::info(log_target::handoff, "stage frozen: {} session(s)", state.frozen.sessions.size());

  context->start_upgrade();
  // Waits for the active local connections to drop to zero, but gives up after about parking_wait
  // so that one stuck connection cannot block the upgrade. Sleeping between looks lets other work
  // on the executor proceed. Connections not parked when the list is taken are not carried.
  const auto start = std::chrono::steady_clock::now();
  while (context->active_local_connections.load() != 0 && std::chrono::steady_clock::now() - start < parking_wait)
    co_await base::sleep_for(parking_poll);

  std::vector<std::shared_ptr<void>> keep_alive;
  state.connections = take_parked_connections(*context, keep_alive);
  // Taken once the connections are parked: one that came in during the
  // freeze has an id already, and the successor must not give it again.
  state.next_viewer_id = current_viewer_id();
  state.next_approval_id = context->approvals->next_id();
  for (const auto& a : context->approvals->list()) state.pending_approval_ids.push_back(a.id);
  base::log::info(log_target::daemon, "carrying {} local connection(s)", state.connections.size());

  // Back to this executable: parked connections closed (clients attach
  // again), duplicates closed, sessions running, creation open again.
  auto carry_on = [&] {
    keep_alive.clear();
    {
      std::lock_guard lk(context->parked_connections_mu);
      // The list was emptied when the records were taken, so this drops connections that parked
      // later.
      context->parked_connections.clear();
    }
    context->upgrade_in_progress.set(false);
    // The sessions resume last, once the upgrade flag is cleared and the state has let go of its
    // duplicates.
    state = HandoffState{};
    registry.resume_sessions();
  };

  base::UniqueFd memfd;
  try {
    // This is the last step whose failure can still be given to the client as the answer to its
    // request.
    memfd = write_handoff_state(state);
  } catch (const base::Error& e) {
    base::log::warn(log_target::daemon, "upgrade abandoned: {}", e.one_line());
    carry_on();
    (void)::unlink(path.c_str());
    request.reply.send(UpgradeAnswer(e));
    co_return false;
  }

  base::log::info(log_target::handoff, "stage state written");
  // From here on the client believes the upgrade goes ahead; a later failure can reach it only
  // through fell_back.
  request.reply.send(UpgradeAnswer(version));

  {
    std::lock_guard lk(context->live_connections_mu);
    // Peers are told of the close explicitly, so they need not wait for a timeout to notice that
    // the daemon's endpoint has gone.
    for (auto& c : context->live_connections) c.close(0, "upgrading");
    context->live_connections.clear();
  }
  {
    // Whichever finishes first ends the wait and the other is cancelled, so an unresponsive peer
    // cannot hold up the exec.
    asio::steady_timer timer(co_await asio::this_coro::executor, endpoint_close_wait);
    (void)co_await (close_endpoint(endpoint) || timer.async_wait(asio::use_awaitable));
  }

  base::log::info(log_target::handoff, "stage endpoint closed");
  // Only the number is passed on; memfd keeps ownership here, so the descriptor stays open until
  // the exec has been tried.
  const int fd = memfd.get();
  const std::vector<std::string> args = state.args;
  auto exec = [path, args, fd] { return exec_successor_job(path, args, fd); };
  // Getting a value back at all means that the exec failed, so there is no success case to test
  // for.
  int err = co_await run_blocking<int>(std::move(exec));
  base::log::warn(log_target::daemon, "executing {} failed: {}; carrying on with this executable", path,
                  base::os_error_text(err));
  memfd.reset();
  carry_on();
  // A request without this channel gets no further word, as its reply has already been used.
  if (request.fell_back)
    request.fell_back->send(base::errorf("the daemon fell back to its own executable: executing {} failed: {}", path,
                                         base::os_error_text(err)));
  co_return true;
}

}  // namespace zezozuzizovu
