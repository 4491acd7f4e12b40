// Where the entry hands over to the daemon (with the servers it runs, which
// the daemon does not include), the client and the sandbox.
#include "app/wiring.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "base/error.hpp"
#include "daemon/byte_stream.hpp"
#include "daemon/control_mode.hpp"
#include "daemon/handoff.hpp"
#include "sandbox/agent.hpp"
#include "sandbox/join.hpp"
#include "cc/control.hpp"
#include "core/helpers.hpp"
#include "client/commands.hpp"
#include "client/start.hpp"
#include "daemon/launch.hpp"
#include "server/carry.hpp"
#include "client/github.hpp"
#include "server/viewer.hpp"
#include "server/ssh.hpp"
#include "server/web_client.hpp"

namespace zezozuzizovu {

// Turns parsed command-line arguments into calls on the daemon, client and sandbox layers. The
// daemon launch receives its serve functions and the viewer resume step as arguments, while client
// coroutines are run through block_on. The bare launcher settles on an agent, fills a RunRequest
// and starts a daemon first if none is running. Joining a sandbox goes through neither daemon nor
// client: it collects the environment, opens the namespaces and enters them.
void run_start(const StateHome& home, const commands::Start& start, const ProgramIdentity& identity) {
  run_daemon_start(home, start, identity, serve_viewer, serve_control_mode, ssh::serve_ssh_stream,
                   serve_web_client, resume_viewers);
}

void run_cli_command(const StateHome& home, Commands command, bool launcher) {
  block_on([&]() { return cli_main(home, std::move(command), launcher); });
}

// The first match wins: bash beats every agent flag and the configured default, and claude beats
// codex when both are set.
std::optional<std::string> bare_agent(const Bare& bare, const ProgramIdentity& identity) {
  if (bare.bash) return std::nullopt;
  if (bare.claude) return "claude";
  if (bare.codex) return "codex";
  if (bare.gemini) return "gemini";
  if (bare.opencode) return "opencode";
  // A default outside these four names is ignored without an error, so the result is the same as
  // with no default.
  if (identity.default_agent) {
    auto a = *identity.default_agent;
    if (a == "claude" || a == "codex" || a == "gemini" || a == "opencode") return std::string(a);
  }
  return std::nullopt;
}

void run_bare(Bare bare, const ProgramIdentity& identity) {
  StateHome home = resolve_home(bare.home, identity);
  // Checked before the login and the daemon start, so a nested launch fails before either has run.
  if (home.session_socket)
    throw base::errorf("already inside a sandboxed session; use `{} join <id>` to work in another one", identity.name);
  if (bare.dangerous_github_auth) block_on([&]() { return github_login(home, true); });
  auto agent = bare_agent(bare, identity);
  RunRequest request;
  // No agent and a name that agent_from_name does not know both end in the login shell, with
  // agent_name left unset.
  if (auto a = agent ? ferrowlight_sandbox::agent_from_name(*agent) : std::nullopt) {
    request.session_command = ferrowlight_sandbox::agent_command(*a, bare.agent_args);
    request.session_options.agent_name = *agent;
  } else {
    request.session_command = ferrowlight_sandbox::login_shell_command();
  }
  request.session_options.github_profiles = bare.github_profile;
  request.session_options.profile = bare.profile;
  request.session_options.preserve = bare.preserve;
  request.cwd = bare.workdir ? std::optional<std::string>(path_text_lossy(bare.workdir->native())) : current_dir_text();
  request.home = home;
  request.sandboxed = true;
  const bool kvm = bare.kvm;
  block_on([&]() -> boost::asio::awaitable<void> {
    if (!co_await daemon_is_running(request.home)) co_await start_daemon(request.home, true, kvm);
    // The move comes last because the line before still reads request.home.
    co_await run_session(std::move(request));
  });
}

void run_sandbox_join(const commands::SandboxJoinArgs& args, const std::vector<std::string>& command) {
  // Entries are taken as bytes: one that is not valid text still passes
  // through unchanged, and one without "=" is not an entry.
  ferrowlight_sandbox::EnvPairs env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    // Only the first "=" splits: "A=b=c" gives "A" and "b=c", and "A=" gives an empty value.
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  // Keeps the cast below in range: 2147483647 passes, while 2147483648 would not fit in int32_t.
  if (args.init_pid > 0x7fffffffu) throw base::errorf("invalid sandbox init PID {}", args.init_pid);
  auto ns = ferrowlight_sandbox::open_sandbox_namespaces(static_cast<int32_t>(args.init_pid));
  ferrowlight_sandbox::enter_sandbox(std::move(ns), args.cwd.string(), env, args.uid, args.gid, command);
}

}  // namespace zezozuzizovu
