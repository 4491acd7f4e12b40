#include "app/entry.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "cli/commands.hpp"
#include "app/wiring.hpp"
#include "core/state_home.hpp"
#include "daemon/handoff.hpp"
#include "daemon/successor.hpp"
#include "daemon/upgrade.hpp"
#include "policyhost/worker.hpp"
#include "sandbox/launcher_args.hpp"
#include "version.hpp"

namespace zezozuzizovu {

namespace {

using cli::ErrorKind;

// The refusals that mean "this is not a subcommand line": the launcher
// identity reads the whole line again as a bare invocation.
bool falls_back(ErrorKind kind) {
  return kind == ErrorKind::UnknownArgument || kind == ErrorKind::InvalidSubcommand ||
         kind == ErrorKind::MissingSubcommand || kind == ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand;
}

[[noreturn]] void sandbox_join_form(const std::vector<std::string>& args) {
  std::vector<std::string> words(args.begin() + 1, args.end());
  cli::Command cmd;
  cmd.name = "ferrowlight sandbox-join";
  cmd = define_sandbox_join_args(std::move(cmd));
  commands::SandboxJoinArgs join;
  try {
    join = sandbox_join_from_matches(cli::parse(cmd, words));
  } catch (const cli::ParseError& e) {
    e.exit();
  }
  std::vector<std::string> command = join.command;
  // A bare name is looked up on the sandbox's PATH.
  if (command.front().find('/') == std::string::npos) command.insert(command.begin(), "/usr/bin/env");
  run_sandbox_join(join, command);
  FL_INVARIANT(false, "a successful join ends the process with the command's status");
}

// A conversion failure is an error of the program, not a refusal.
template <class F>
auto converted(F&& f) {
  try {
    return f();
  } catch (const cli::ParseError& e) {
    throw base::Error(e.message());
  }
}

}  // namespace

std::variant<Cli, Bare> parse_command_line(const ProgramIdentity& identity, const std::vector<std::string>& args) {
  // A command line that names a subcommand parses against that subcommand's
  // table alone: building all of them costs every command its start. Only
  // the subcommand the parse reaches is ever consulted, so a success is the
  // same; anything else (a refusal, help, a launcher's own words) comes from
  // the whole table, as it reads.
  for (size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    if (!names_subcommand(args[i])) continue;
    try {
      cli::Command one = build_cli_command(identity, args[i]);
      cli::Matches m = cli::parse(one, args);
      return converted([&] { return cli_from_matches(m); });
    } catch (const cli::ParseError&) {
    }
    break;
  }
  cli::Command top = build_cli_command(identity);
  std::optional<cli::Matches> m;
  try {
    m.emplace(cli::parse(top, args));
  } catch (const cli::ParseError& e) {
    if (!identity.launcher || !falls_back(e.kind())) throw;
    cli::Command bare = build_bare_command(identity);
    cli::Matches bm = cli::parse(bare, args);
    return converted([&] { return bare_from_matches(bm); });
  }
  return converted([&] { return cli_from_matches(*m); });
}

void run_program(const ProgramIdentity& identity, const std::vector<std::string>& args) {
  set_program_name(identity.name);

  // The internal forms run before logging and before any runtime exists.
  // The policy worker starts before any logging thread or runtime exists,
  // with nothing of ours but its socket.
  if (args.size() >= 2 && args[1] == ferrowlight_policyhost::worker_mode) ferrowlight_policyhost::run_builtin_worker();
  if (args.size() >= 2 && args[1] == "sandbox-init") {
    std::vector<std::string> rest(args.begin() + 2, args.end());
    // The payload inherits our dispositions: it gets SIGPIPE's default back.
    std::signal(SIGPIPE, SIG_DFL);
    int status = ferrowlight_sandbox::sandbox_init_main(rest);
    std::fflush(nullptr);
    std::exit(status);
  }
  if (args.size() >= 2 && args[1] == "sandbox-join") sandbox_join_form(args);
  // Asked by a running daemon before it hands over to this executable.
  if (args.size() == 2 && args[1] == handoff_format_query) {
    std::printf("%u\n", handoff_format);
    std::fflush(stdout);
    return;
  }

  // The version alone is answered as the parser would, before its tables
  // are built: it is the command a script runs most to ask what is there.
  if (args.size() == 2 && (args[1] == "--version" || args[1] == "-V")) {
    const std::string text = fmt::format("{} {}\n", identity.name, FERROWLIGHT_VERSION_TEXT);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return;
  }

  base::log::init_from_env();

  std::vector<std::string> argv = args.empty() ? std::vector<std::string>{std::string()} : args;
  std::variant<Cli, Bare> line;
  try {
    line = parse_command_line(identity, argv);
  } catch (const cli::ParseError& e) {
    e.exit();
  }
  if (auto* bare = std::get_if<Bare>(&line)) {
    run_bare(std::move(*bare), identity);
    return;
  }
  Cli& cli = std::get<Cli>(line);
  StateHome home = resolve_home(cli.home, identity);
  if (auto* start = std::get_if<commands::Start>(&cli.command)) {
    run_start(home, *start, identity);
    return;
  }
  run_cli_command(home, std::move(cli.command), identity.launcher);
}

void program_main(const std::vector<std::string>& args, bool launcher) {
  std::string path = args.empty() ? std::string() : args.front();
  const ProgramIdentity identity = launcher ? identity_from_program_path(path) : plain_identity();
  run_program(identity, args);
}

int process_main(int argc, char** argv, bool launcher) {
  // A write to a closed pipe or socket fails with EPIPE instead of ending
  // the process; children we start get the default back.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  remember_command_line(args);
  try {
    program_main(args, launcher);
    return 0;
  } catch (const base::Error& e) {
    std::string text = e.report();
    std::fwrite(text.data(), 1, text.size(), stderr);
  } catch (const std::exception& e) {
    std::string text = base::Error(e.what()).report();
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  std::fflush(stderr);
  return 1;
}

}  // namespace zezozuzizovu
