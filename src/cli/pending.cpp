// Hand-over points whose bodies arrive with the daemon, the client and the
// sandbox. Until then each one refuses clearly instead of doing nothing.
#include "cli/pending.hpp"

#include <fmt/format.h>

#include "base/error.hpp"

namespace zezozuzizovu {

void run_start(const StateHome&, const commands::Start&, const ProgramIdentity&) {
  throw base::Error("`start` is not available yet: the daemon is not built");
}

void run_cli_command(const StateHome&, Commands command, bool) {
  // Both are ordinary entries in the grammar, so a parse can deliver them here. They get a message
  // of their own that tells the caller where the word belongs.
  if (std::holds_alternative<commands::SandboxInit>(command) || std::holds_alternative<commands::SandboxJoin>(command))
    throw base::Error("sandbox-init and sandbox-join must be the first argument (no --home before them)");
  throw base::errorf("`{}` is not available yet", command_name(command));
}

// Explicit flags win over the program's default agent, and nullopt means a login shell. With a
// default of "codex", --claude gives "claude", --bash gives nullopt and no flag gives "codex". A
// default outside the four known names also falls through to the shell.
std::optional<std::string> bare_agent(const Bare& bare, const ProgramIdentity& identity) {
  if (bare.bash) return std::nullopt;
  if (bare.claude) return "claude";
  if (bare.codex) return "codex";
  if (bare.gemini) return "gemini";
  if (bare.opencode) return "opencode";
  if (identity.default_agent) {
    auto a = *identity.default_agent;
    if (a == "claude" || a == "codex" || a == "gemini" || a == "opencode") return std::string(a);
  }
  return std::nullopt;
}

void run_bare(Bare bare, const ProgramIdentity& identity) {
  // The home comes first because the nesting check below reads the session socket from it, and
  // that refusal must win over anything about the agent.
  StateHome home = resolve_home(bare.home, identity);
  if (home.session_socket)
    throw base::errorf("already inside a sandboxed session; use `{} join <id>` to work in another one", identity.name);
  auto agent = bare_agent(bare, identity);
  throw base::errorf("starting {} in a sandbox is not available yet", agent ? *agent : "a login shell");
}

int sandbox_init_main(const std::vector<std::string>&) {
  throw base::Error("sandbox-init is not available: sandboxes are not built yet");
}

void run_sandbox_join(const commands::SandboxJoinArgs&, const std::vector<std::string>&) {
  throw base::Error("sandbox-join is not available: sandboxes are not built yet");
}

}  // namespace zezozuzizovu
