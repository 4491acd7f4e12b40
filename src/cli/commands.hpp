#pragma once
// The records a parse of the command line yields: `Cli` with one `Commands`
// variant per subcommand, the bare launcher's `Bare`, and the definitions
// of both grammars.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/args.hpp"
#include "core/identity.hpp"
#include "ssh/enroll.hpp"

namespace zezozuzizovu {

using Path = std::filesystem::path;

namespace commands {

namespace github {
struct Login { bool dangerous = false; };
struct Logout {};
struct Status {};
}  // namespace github
using GithubCommand = std::variant<github::Login, github::Logout, github::Status>;

namespace sandbox {
struct Provision { std::optional<Path> from; };
struct Manifest {};
struct Reset { bool images = false; bool work = false; bool all = false; };
}  // namespace sandbox
using SandboxCommand = std::variant<sandbox::Provision, sandbox::Manifest, sandbox::Reset>;

struct SandboxJoinArgs {
  std::uint32_t init_pid = 0;
  Path cwd;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::string> command;
};

struct Start {
  std::optional<std::string> relay_url;
  std::optional<std::string> serve_web;
  std::optional<Path> web_dir;
  bool session_sandbox = false;
  std::vector<Path> expose;
  bool kvm = false;
  std::optional<Path> github_policy;
  std::optional<Path> github_policy_module;
};
struct Github { GithubCommand command; };
struct Sandbox { SandboxCommand command; };
struct SandboxInit { std::vector<std::string> args; };
struct SandboxJoin { SandboxJoinArgs args; };
struct Ticket {
  bool read_only = false;
  std::string ttl;
  std::optional<std::string> url;
  std::optional<std::string> ai_proxy;
};
struct Ls {};
struct New {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> in_session;
  bool preserve = false;
  std::optional<std::string> profile;
  std::vector<std::string> github_profile;
  std::vector<std::string> command;
};
struct Join {
  std::uint64_t target = 0;
  std::vector<std::string> command;
};
struct Approvals {};
struct Approve { std::uint64_t id = 0; };
struct Deny { std::uint64_t id = 0; };
struct Attach { std::uint64_t id = 0; };
struct Run {
  std::optional<std::string> cwd;
  bool bash = false;
  bool claude = false;
  bool codex = false;
  bool gemini = false;
  bool opencode = false;
  std::vector<std::string> agent_args;
  bool preserve = false;
  std::optional<std::string> profile;
  std::vector<std::string> github_profile;
  std::optional<std::uint64_t> in_session;
  std::vector<std::string> command;
};
struct Kill { std::uint64_t id = 0; };
struct Rename {
  std::uint64_t id = 0;
  std::string title;
};
struct Cc {
  std::optional<std::string> name;
  bool all = false;
  std::optional<Path> config;
  std::vector<std::string> hosts;
};
struct Enroll {
  std::optional<std::string> pubkey;
  std::optional<std::string> id;
  bool read_only = false;
  std::uint32_t ttl_days = 0;
  std::string relay;
  std::string ttl;
  bool json = false;
};
struct RotateKey { bool yes = false; };
struct SshProxy { std::string endpoint_id; };
struct Upgrade { std::optional<Path> exe; };

}  // namespace commands

// One variant per subcommand, in the order of the help.
using Commands = std::variant<commands::Start, commands::Github, commands::Sandbox, commands::SandboxInit,
                              commands::SandboxJoin, commands::Ticket, commands::Ls, commands::New, commands::Join,
                              commands::Approvals, commands::Approve, commands::Deny, commands::Attach,
                              commands::Run, commands::Kill, commands::Rename, commands::Cc, commands::Enroll,
                              commands::RotateKey, commands::SshProxy, commands::Upgrade>;

// The subcommand's name as typed ("rotate-key").
std::string_view command_name(const Commands& c);

struct Cli {
  std::optional<Path> home;
  Commands command;
};

// The bare launcher invocation: `dunecell [-w DIR] [--bash|--claude|…] [-- agent args]`.
struct Bare {
  std::optional<Path> home;
  std::optional<Path> workdir;
  bool bash = false;
  bool claude = false;
  bool codex = false;
  bool gemini = false;
  bool opencode = false;
  bool preserve = false;
  std::optional<std::string> profile;
  std::vector<std::string> github_profile;
  bool kvm = false;
  bool no_github_auth = false;
  bool dangerous_github_auth = false;
  std::vector<std::string> agent_args;
};

// The relay the SSH enrolment stanzas jump through unless told otherwise.
inline constexpr const char* default_enroll_relay = ssh::default_relay;

// The top-level command completed with the global option, the subcommands
// (only the one named `only`, when it is given), the settings, the version
// and the about text.
cli::Command cli_command(cli::Command cmd, std::string_view only = {});
// Whether `word` is the name of a top-level subcommand.
bool names_subcommand(std::string_view word);
Cli cli_from_matches(const cli::Matches& m);
Commands cli_parse_subcommand(const cli::Matches& m);

// The launcher's about text, which replaces the top-level one.
std::string_view launcher_about();

cli::Command define_bare_args(cli::Command cmd);
Bare bare_from_matches(const cli::Matches& m);

cli::Command define_sandbox_join_args(cli::Command cmd);
commands::SandboxJoinArgs sandbox_join_from_matches(const cli::Matches& m);

// The command-tree parser as the entry builds it for `identity`; with
// `only`, the one subcommand of that name.
cli::Command build_cli_command(const ProgramIdentity& identity, std::string_view only = {});
cli::Command build_bare_command(const ProgramIdentity& identity);

}  // namespace zezozuzizovu
