/*
 * Turns a parsed command into work against the daemon. `cli_main` picks the branch for the
 * alternative the variant holds; the simple requests open a connection, send one message and wait
 * for the answer, and a reply of an unexpected kind is thrown as an error. `run` and `join` go
 * further: both need a terminal, obtain a session id first and then hand it to `attach_session`.
 * Tables, links and reports are built as strings by separate functions and printed by their
 * callers. `block_on` supplies the event loop for such a coroutine and rethrows its failure to the
 * caller.
 */
#include "client/commands.hpp"

#include "proto/access_level.hpp"
#include "proto/approval_info.hpp"
#include "proto/reply.hpp"
#include "proto/session_info.hpp"
#include "sandbox/agent.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "client/attach.hpp"
#include "base/syscall.hpp"
#include "base/text.hpp"
#include "client/cc.hpp"
#include "client/enroll.hpp"
#include "base/error.hpp"
#include "core/helpers.hpp"
#include "core/identity.hpp"
#include "core/replies.hpp"
#include "client/client.hpp"
#include "client/images.hpp"
#include "client/start.hpp"
#include "client/upgrade.hpp"
#include "core/identity_key.hpp"
#include "client/github.hpp"
#include "version.hpp"
#include "p2p/endpoint.hpp"

namespace zezozuzizovu {

namespace asio = boost::asio;
namespace proto = ferrowlight_proto;

namespace {

constexpr uint16_t reply_join_granted = 16;

asio::awaitable<void> run_ls(const StateHome& home) {
  // Sent behind the hello: one round trip instead of two.
  const proto::Request list = proto::request::ListSessions{};
  // The span only points at `list`. That works because `list` is a local in this coroutine's frame
  // and so outlives every suspension of the call.
  DaemonConnection conn = co_await connect_daemon_with(home, std::span(&list, 1));
  auto sessions = co_await receive_sessions(conn);
  print_stdout(format_session_table(sessions));
}

// The folder a session starts in, as the daemon must get it: absolute (the
// daemon's own folder is not the user's) and really a folder, since a
// child that cannot enter it would start elsewhere without a word.
std::optional<std::string> session_folder(const std::optional<std::string>& asked) {
  // Without --cwd the client's own folder is used; the result is empty when that folder cannot be
  // read, and the caller passes the empty value on.
  if (!asked) return current_dir_text();
  std::error_code ec;
  // A relative path is resolved against this process's folder. The error_code overloads here and
  // below keep filesystem exceptions out, so each failure surfaces as a base::Error that names the
  // option and the text the user typed.
  const std::filesystem::path dir = std::filesystem::absolute(*asked, ec);
  if (ec) throw base::Error({fmt::format("--cwd {}", *asked), base::os_error_text(ec.value())});
  // `status` follows symbolic links, so a link that leads to a folder is accepted.
  const auto st = std::filesystem::status(dir, ec);
  if (ec || !std::filesystem::exists(st)) throw base::errorf("--cwd {}: no such folder", *asked);
  if (!std::filesystem::is_directory(st)) throw base::errorf("--cwd {}: not a folder", *asked);
  // Normalising works on the text alone and does not look at the disk: started in /home/u with
  // `../src`, `absolute` gives /home/u/../src and this line turns it into /home/src.
  return path_text_lossy(dir.lexically_normal().native());
}

// Creates a session without attaching to it, and prints its id alone on a line. The size comes
// from the command's own `cols` and `rows`, so unlike `run_session` this needs no terminal.
asio::awaitable<void> run_new(const StateHome& home, commands::New cmd) {
  uint64_t id;
  // Inside an existing session only the command and the size are sent. The profile, the GitHub
  // profiles, `preserve` and the folder are read in the other branch alone.
  if (cmd.in_session) {
    id = co_await request_new_session_in(home, *cmd.in_session, std::move(cmd.command), cmd.cols, cmd.rows);
  } else {
    proto::SessionOptions options;
    options.profile = cmd.profile;
    options.github_profiles = cmd.github_profile;
    options.preserve = cmd.preserve;
    std::optional<std::string> cwd = session_folder(cmd.cwd);
    id = co_await request_new_session(home, std::move(cmd.command), std::move(options), std::move(cwd), cmd.cols,
                                      cmd.rows);
  }
  print_stdout(fmt::format("{}\n", id));
}

// Sends one request and then waits in `confirm_processed` while `conn` is still open, so the
// command does not return straight after the send. `run_rename` follows the same pattern.
asio::awaitable<void> run_kill(const StateHome& home, uint64_t id) {
  DaemonConnection conn = co_await connect_daemon(home);
  const proto::Request request = proto::request::KillSession{id};  // named: see run_rename
  co_await send_request(conn, request);
  co_await confirm_processed(conn);
}

asio::awaitable<void> run_rename(const StateHome& home, commands::Rename cmd) {
  DaemonConnection conn = co_await connect_daemon(home);
  // The request is a named local so that it lives in this coroutine's frame until the send has
  // finished, whatever `send_request` keeps pointing at while suspended. The other senders refer
  // here for this reason.
  const proto::Request request = proto::request::RenameSession{cmd.id, std::move(cmd.title)};
  co_await send_request(conn, request);
  co_await confirm_processed(conn);
}

asio::awaitable<void> run_approvals(const StateHome& home) {
  DaemonConnection conn = co_await connect_daemon(home);
  const proto::Request request = proto::request::ListApprovals{};
  co_await send_request(conn, request);
  ReceivedMessage message = co_await next_reply_within(conn);
  proto::Reply reply = decode_daemon_reply(message);
  // `list` points into `reply`, so the printing below has to happen while `reply` is alive and
  // unmoved. Only when the pointer is null is `reply` moved away, to become the error.
  auto* list = std::get_if<proto::viewer_message::Approvals>(&reply);
  if (!list) throw reply_to_error(std::move(reply));
  print_stdout(format_approvals(list->approvals, list->left_out));
}

// Asks for entry into another session's sandbox, waits for the decision, then attaches to the
// session that was granted. The terminal and the session socket are checked before anything is
// sent, so nobody is asked to approve a join that could not go ahead.
asio::awaitable<void> run_join(const StateHome& home, commands::Join cmd) {
  auto size = terminal_size(1);
  if (!size) throw base::Error("`join` needs a terminal");
  // Only `cmd.command` is moved from; `cmd.target` is still read in the messages and in the
  // request below.
  std::vector<std::string> command = cmd.command.empty() ? default_shell_command() : std::move(cmd.command);
  auto name = program_name();
  if (!home.session_socket)
    throw base::errorf("`{} join` runs inside a sandboxed session; from the host use `{} new --in {}` or `{} run --in {}`",
                       name, name, cmd.target, name, cmd.target);
  // Filled from the reply inside the block and kept outside it, because the reply and the
  // connection both end at the closing brace. The request's connection is thus gone before
  // `attach_session` starts.
  uint64_t joined = 0;
  {
    DaemonConnection conn = co_await connect_daemon(home);
    const proto::Request request = proto::request::JoinSession{size->first, size->second, cmd.target, std::move(command)};
    co_await send_request(conn, request);  // named: see run_rename
    // Progress goes to standard error, which keeps it apart from standard output. The name is
    // copied into a std::string because %s needs a terminated string, and the cast gives %llu
    // exactly the type it expects.
    std::fprintf(stderr, "[%s] asking the user to allow joining session %llu's sandbox\u2026\n",
                 std::string(name).c_str(), static_cast<unsigned long long>(cmd.target));
    std::fflush(stderr);
    // A person has to decide first, so this waits with `next_reply` and not with the
    // `next_reply_within` that the other requests use.
    ReceivedMessage message = co_await next_reply(conn);
    proto::Reply reply = decode_daemon_reply(message);
    auto* granted = std::get_if<proto::viewer_message::JoinGranted>(&reply);
    if (!granted) throw reply_to_error(std::move(reply));
    joined = granted->session_id;
  }
  std::fprintf(stderr, "[%s] allowed: now in session %llu's sandbox (exit the shell to return)\n",
               std::string(name).c_str(), static_cast<unsigned long long>(cmd.target));
  std::fflush(stderr);
  co_await attach_session(home, joined);
}

}  // namespace

// Fetches the ticket from the daemon and leaves the assembly to `ticket_link`. There is no
// fallback without a daemon: a failed connection ends the call with its error. `ttl` is already a
// number here; `run_ticket` parses the user's text before any connection is opened.
asio::awaitable<std::string> mint_ticket_link(const StateHome& home, bool read_only, uint64_t ttl,
                                              const std::optional<std::string>& url,
                                              const std::optional<std::string>& ai_proxy) {
  DaemonConnection conn = co_await connect_daemon(home);
  const proto::Request request =
      proto::request::Ticket{read_only ? proto::AccessLevel::ReadOnly : proto::AccessLevel::ReadWrite, ttl};
  co_await send_request(conn, request);  // named: see run_rename
  ReceivedMessage message = co_await next_reply_within(conn);
  proto::Reply reply = decode_daemon_reply(message);
  auto* ticket = std::get_if<proto::reply::Ticket>(&reply);
  if (!ticket) throw reply_to_error(std::move(reply));
  co_return ticket_link(default_web_client_url(url), ticket->ticket, ai_proxy);
}

namespace {

asio::awaitable<void> run_ticket(const StateHome& home, commands::Ticket cmd) {
  const uint64_t ttl = parse_ttl(cmd.ttl);
  const std::string link = co_await mint_ticket_link(home, cmd.read_only, ttl, cmd.url, cmd.ai_proxy);
  print_stdout(link + "\n");
}

// One line of standard input by plain blocking reads; the end of input
// gives what was read so far.
std::string read_stdin_line() {
  // Reading one byte at a time leaves whatever follows the newline unread in the descriptor. The
  // newline itself is not part of the result, and end of input on the first read gives an empty
  // string.
  std::string line;
  for (;;) {
    char c;
    const ssize_t n = base::retry_eintr([&] { return ::read(0, &c, 1); });
    if (n < 0) {
      throw base::os_error("reading standard input");
    }
    // `n == 0` has to be tested first, since `c` holds no value when nothing was read.
    if (n == 0 || c == '\n') return line;
    line += c;
  }
}

// Replaces the identity key after a typed confirmation, unless `yes` skips it. The old id must be
// read before `rotate_identity` runs, as both the prompt and the final report show it.
asio::awaitable<void> run_rotate_key(const StateHome& home, bool yes) {
  std::string old_id = p2p::endpoint_id_to_string(load_identity_key(home).public_key());
  if (!yes) {
    std::fprintf(stderr,
                 "This replaces the identity of this machine (%s).\n"
                 "Every SSH certificate, browser credential, ticket and saved link stops working; clients "
                 "re-enroll.\n"
                 "Type 'rotate' to continue: ",
                 old_id.c_str());
    std::fflush(stderr);
    // Surrounding white space is ignored but the word must match exactly: " rotate " goes on,
    // while "Rotate", an empty line or end of input aborts with the key untouched.
    if (base::trim_white_space(read_stdin_line()) != "rotate") throw base::Error("aborted");
  }
  // Asked before the key changes; the answer only selects the advice in `rotation_report`. The
  // daemon is not restarted here.
  const bool running = co_await daemon_is_running(home);
  std::string new_id = p2p::endpoint_id_to_string(rotate_identity(home).public_key());
  print_stdout(rotation_report(new_id, old_id, running, program_name()));
}

// The first flag set wins, in the order written. Agent arguments without any flag mean claude, and
// with neither flag nor arguments the result is empty, which makes `run_run` take the plain
// command.
std::optional<Agent> run_agent(const commands::Run& cmd) {
  if (cmd.claude) return Agent::claude;
  if (cmd.codex) return Agent::codex;
  if (cmd.gemini) return Agent::gemini;
  if (cmd.opencode) return Agent::opencode;
  if (!cmd.agent_args.empty()) return Agent::claude;
  return std::nullopt;
}

// Translates the command line into a RunRequest. `home` comes by value because the request owns
// its copy, which `run_session` then uses until the session is over.
asio::awaitable<void> run_run(StateHome home, commands::Run cmd, bool launcher) {
  RunRequest request;
  std::optional<Agent> agent = run_agent(cmd);
  // `bash` takes precedence over an agent for what is executed, and an agent over a plain command.
  // A plain command is passed on as it stands, even when empty.
  if (cmd.bash) {
    request.session_command = default_shell_command();
  } else if (agent) {
    // The client and the sandbox library have separate agent types, joined only by name. An agent
    // added on this side needs one of the same name on the other, or the invariant below fires
    // before `*a` is read.
    auto a = ferrowlight_sandbox::agent_from_name(agent_name(*agent));
    FL_INVARIANT(a.has_value(), "both agent lists name the same four agents");
    request.session_command = ferrowlight_sandbox::agent_command(*a, cmd.agent_args);
  } else {
    request.session_command = std::move(cmd.command);
  }
  // This stands outside the chain above, so the agent name is recorded whenever `run_agent` chose
  // one, also when `bash` decided the command.
  if (agent) request.session_options.agent_name = std::string(agent_name(*agent));
  request.session_options.profile = cmd.profile;
  request.session_options.github_profiles = cmd.github_profile;
  request.session_options.preserve = cmd.preserve;
  request.cwd = cmd.cwd;
  request.in_session = cmd.in_session;
  request.home = std::move(home);
  request.sandboxed = launcher;
  co_await run_session(std::move(request));
}

}  // namespace

std::optional<std::string> current_dir_text() {
  // The error_code overload makes an unreadable folder, such as one deleted in the meantime, an
  // empty result and not an exception.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return path_text_lossy(cwd.native());
}

// The widths are minimums: a longer value pushes the rest of its row to the right and is not cut.
// Header and rows must keep the same widths to line up.
std::string format_session_table(const std::vector<proto::SessionInfo>& sessions) {
  std::string out = fmt::format("{:<4} {:<8} {:<7} {:<10} TITLE / COMMAND\n", "ID", "STATE", "SIZE", "CTRL");
  for (const auto& s : sessions) {
    // Tests whether an exit code is present, not its value, so a session that ended with code 0
    // shows `exit:0` and not `running`.
    std::string state = s.exited ? fmt::format("exit:{}", *s.exited) : std::string("running");
    std::string size = fmt::format("{}x{}", s.cols, s.rows);
    std::string ctrl = s.controller ? fmt::format("viewer{}", *s.controller) : std::string("-");
    // Titles and commands come from programs: shown, never obeyed.
    out += fmt::format("{:<4} {:<8} {:<7} {:<10} {} ({})\n", s.id, state, size, ctrl, base::printable_text(s.title),
                       base::printable_text(s.command));
  }
  return out;
}

std::string default_web_client_url(const std::optional<std::string>& url) {
  return url ? *url : std::string(FERROWLIGHT_WEB_URL);
}

// Encoding keeps a `&` or `#` inside the proxy address from being read as part of the link's own
// structure. Without a proxy the result is empty and the link simply ends after the ticket.
std::string ai_proxy_param(const std::optional<std::string>& ai_proxy) {
  return ai_proxy ? "&ai=" + percent_encode(*ai_proxy) : std::string();
}

// With base `x/##`, ticket `abc` and proxy `p`, the loop strips both signs and the result is
// `x/#t=abc&ai=p`. What follows `#` is a URL fragment, which browsers do not send in the page
// request. An empty base ends the loop at once.
std::string ticket_link(std::string_view base, std::string_view ticket, const std::optional<std::string>& ai_proxy) {
  while (base.ends_with('#')) base.remove_suffix(1);
  return fmt::format("{}#t={}{}", base, ticket, ai_proxy_param(ai_proxy));
}

std::string rotation_report(std::string_view new_id, std::string_view old_id, bool daemon_running,
                            std::string_view program) {
  // The advice names the program that is running: its commands are the
  // ones that exist on this machine.
  std::string advice =
      daemon_running
          ? fmt::format("the running daemon still uses the old key: restart it (`{0} start`), then `{0} enroll` / "
                        "`{0} ticket` for each client",
                        program)
          : fmt::format("start the daemon and re-enroll clients with `{0} enroll` / `{0} ticket`", program);
  return fmt::format("new endpoint id: {}\nold endpoint id: {} (no longer valid)\n{}\n", new_id, old_id, advice);
}

std::string format_approvals(const std::vector<proto::ApprovalInfo>& approvals, uint32_t left_out) {
  // Both must be empty: when entries were left out but none is listed, the count line alone is
  // still printed.
  if (approvals.empty() && left_out == 0) return "no pending requests\n";
  std::string out;
  auto name = program_name();
  for (const auto& a : approvals)
    out += fmt::format("{}: session {} ({}) wants to join session {} ({})'s sandbox   [{} approve {} | {} deny {}]\n",
                       a.id, a.requester, base::printable_text(a.requester_title), a.target,
                       base::printable_text(a.target_title), name, a.id, name, a.id);
  // The reply holds at most one frame; the count says what it could not.
  if (left_out > 0) out += fmt::format("{}{} more not listed\n", left_out, left_out == 255 ? " or" : "");
  return out;
}

// Creates a session and stays attached to it. The terminal is checked first, so without one
// neither a daemon is started nor a session created. The size pair is columns, then rows, matching
// the order in which `run_new` passes its own.
asio::awaitable<void> run_session(RunRequest request) {
  auto size = terminal_size(1);
  if (!size) throw base::Error("`run` needs a terminal");
  // Refers into `request`, which lives in this coroutine's frame. Single members may be moved out
  // below, but `request.home` has to stay in place until `attach_session` returns.
  const StateHome& home = request.home;
  // With a session socket the caller is already inside a session, and no attempt is made to start
  // a daemon from there.
  if (!home.session_socket) {
    if (!co_await daemon_is_running(home)) co_await start_daemon(home, request.sandboxed, false);
  }
  uint64_t id;
  // As in `run_new`, joining an existing session leaves the session options and the folder unused.
  if (request.in_session) {
    id = co_await request_new_session_in(home, *request.in_session, std::move(request.session_command), size->first,
                                         size->second);
  } else {
    std::optional<std::string> cwd = session_folder(request.cwd);
    id = co_await request_new_session(home, std::move(request.session_command), std::move(request.session_options),
                                      std::move(cwd), size->first, size->second);
  }
  co_await attach_session(home, id);
}

// `home` and `command` are held by value in this frame, so the references and pointers handed to
// the awaited coroutines stay valid until those finish. Moving from them is fine because each
// branch returns at once. A new command needs its own branch before the final throw.
asio::awaitable<void> cli_main(StateHome home, Commands command, bool launcher) {
  using namespace commands;
  if (std::holds_alternative<Start>(command)) FL_INVARIANT(false, "the entry runs `start` itself, never through the client");
  if (std::holds_alternative<SandboxInit>(command) || std::holds_alternative<SandboxJoin>(command))
    throw base::Error("sandbox-init and sandbox-join must be the first argument (no --home before them)");
  if (std::holds_alternative<Ls>(command)) co_return co_await run_ls(home);
  if (auto* c = std::get_if<New>(&command)) co_return co_await run_new(home, std::move(*c));
  if (auto* c = std::get_if<Kill>(&command)) co_return co_await run_kill(home, c->id);
  if (auto* c = std::get_if<Rename>(&command)) co_return co_await run_rename(home, std::move(*c));
  if (std::holds_alternative<Approvals>(command)) co_return co_await run_approvals(home);
  // Approve and deny share one request; the flag is the verdict.
  if (auto* c = std::get_if<Approve>(&command)) co_return co_await request_confirmed(home, c->id, true);
  if (auto* c = std::get_if<Deny>(&command)) co_return co_await request_confirmed(home, c->id, false);
  if (auto* c = std::get_if<Join>(&command)) co_return co_await run_join(home, std::move(*c));
  if (auto* c = std::get_if<Attach>(&command)) co_return co_await attach_session(home, c->id);
  if (auto* c = std::get_if<Run>(&command)) co_return co_await run_run(std::move(home), std::move(*c), launcher);
  if (auto* c = std::get_if<Ticket>(&command)) co_return co_await run_ticket(home, std::move(*c));
  if (auto* c = std::get_if<RotateKey>(&command)) co_return co_await run_rotate_key(home, c->yes);
  if (auto* c = std::get_if<commands::Upgrade>(&command)) co_return co_await upgrade_daemon(std::move(home), c->exe);
  if (auto* c = std::get_if<Sandbox>(&command)) {
    if (auto* p = std::get_if<sandbox::Provision>(&c->command)) co_return co_await ensure_images(p->from, home);
    if (std::holds_alternative<sandbox::Manifest>(c->command)) co_return print_manifest();
    // `std::get` throws for any alternative other than Reset, so a further sandbox subcommand
    // needs a branch above this line.
    const auto& r = std::get<sandbox::Reset>(c->command);
    co_return co_await reset_sandbox(home, r.images, r.work, r.all);
  }
  if (auto* c = std::get_if<Github>(&command)) {
    if (auto* login = std::get_if<github::Login>(&c->command)) co_return co_await github_login(home, login->dangerous);
    if (std::holds_alternative<github::Logout>(c->command)) co_return github_logout(home);
    // Whatever is neither login nor logout ends up as the status query.
    co_return co_await cmd_github_status(home);
  }
  if (auto* c = std::get_if<Cc>(&command)) co_return co_await cmd_cc(home, std::move(*c));
  if (auto* c = std::get_if<Enroll>(&command)) co_return co_await cmd_enroll(home, std::move(*c));
  if (auto* c = std::get_if<SshProxy>(&command)) co_return co_await cmd_ssh_proxy(std::move(c->endpoint_id));
  throw base::errorf("`{}` is not available yet", command_name(command));
}

// Drives one coroutine to its end on the calling thread. `main` is a parameter that lives for the
// whole call, which matters when it is a lambda with captures: the coroutine reads them from the
// lambda object while it runs.
void block_on(std::function<asio::awaitable<void>()> main) {
  asio::io_context io;
  std::exception_ptr failure;
  bool done = false;
  // The handler stores the outcome and does not throw, since an exception would leave through
  // `io.run()`. Its references to `failure` and `done` hold because `run` returns before this
  // function does.
  asio::co_spawn(io, main(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    // Whatever still runs (a read of standard input) is abandoned.
    io.stop();
  });
  io.run();
  // `run` also returns when the loop has no work left, for example if the coroutine waits for
  // something not tied to this `io`. `done` tells that case from a real finish.
  FL_INVARIANT(done, "the runtime only stops once the command has finished");
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zezozuzizovu
