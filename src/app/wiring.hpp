#pragma once
// What the entry hands over to once the command line is understood: the
// daemon launch, the client commands, the bare launcher and the internal
// sandbox forms.
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "core/state_home.hpp"

namespace zezozuzizovu {

// The daemon launch of `start`.
void run_start(const StateHome& home, const commands::Start& start, const ProgramIdentity& identity);
// Every subcommand but `start`.
void run_cli_command(const StateHome& home, Commands command, bool launcher);
// The bare launcher flow.
void run_bare(Bare bare, const ProgramIdentity& identity);
// The agent the bare invocation starts ("claude", ...), or none for a login shell.
std::optional<std::string> bare_agent(const Bare& bare, const ProgramIdentity& identity);

// Runs `command` inside the sandbox of the init with `args.init_pid`;
// returns only on failure.
void run_sandbox_join(const commands::SandboxJoinArgs& args, const std::vector<std::string>& command);

}  // namespace zezozuzizovu
