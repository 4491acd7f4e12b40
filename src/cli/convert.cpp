// From a successful parse to the records. The guards here only fire when a
// definition and its record disagree.
#include <utility>

#include "cli/commands.hpp"

namespace zezozuzizovu {

using cli::ErrorKind;
using cli::Matches;

namespace {

// Being noreturn, this lets the req_ helpers dereference their optional right after the check. The
// id in the message is the grammar's internal one, such as "init_pid", not the option as typed.
[[noreturn]] void missing(const std::string& id) {
  throw cli::conversion_error(ErrorKind::MissingRequiredArgument,
                              "the following required argument was not provided: " + id);
}

// The test is for presence, not truth: a flag recorded as false is returned as false, and only an
// id with no recorded value throws.
bool req_flag(const Matches& m, const std::string& id) {
  auto f = m.flag(id);
  if (!f) missing(id);
  return *f;
}

std::string req_text(const Matches& m, const std::string& id) {
  auto t = m.text(id);
  if (!t) missing(id);
  return *t;
}

// The cast to T has no range check of its own, so T has to agree with the ValueType in the
// grammar: "cols" is declared VT::U16 and read here as std::uint16_t.
template <class T>
T req_number(const Matches& m, const std::string& id) {
  auto n = m.number(id);
  if (!n) missing(id);
  return static_cast<T>(*n);
}

// Absence is a normal result here, so this suits options that have neither a default nor a
// required mark, such as "web_dir".
std::optional<Path> opt_path(const Matches& m, const std::string& id) {
  auto t = m.text(id);
  if (!t) return std::nullopt;
  return Path(*t);
}

std::vector<Path> paths(const Matches& m, const std::string& id) {
  std::vector<Path> out;
  for (auto& t : m.texts(id)) out.emplace_back(std::move(t));
  return out;
}

// The nested subcommand's name and its own result.
std::pair<std::string, const Matches*> nested(const Matches& m) {
  // Both halves are tested before either is dereferenced. The Matches pointer in the result is a
  // plain one that nobody here frees, so use it only while m is alive.
  if (!m.subcommand_name() || !m.subcommand())
    throw cli::conversion_error(ErrorKind::MissingSubcommand, "a subcommand is required but one was not provided");
  return {*m.subcommand_name(), m.subcommand()};
}

[[noreturn]] void unknown_subcommand(const std::string& name) {
  throw cli::conversion_error(ErrorKind::InvalidSubcommand, "the subcommand '" + name + "' wasn't recognized");
}

// The names compared here have to match the nested ones in github_command. The closing call is
// noreturn, which is why the function can end without a return.
commands::GithubCommand github_from_matches(const Matches& m) {
  auto [name, sub] = nested(m);
  if (name == "login") return commands::github::Login{req_flag(*sub, "dangerous")};
  if (name == "logout") return commands::github::Logout{};
  if (name == "status") return commands::github::Status{};
  unknown_subcommand(name);
}

// Reset's three flags are passed by position as images, work, all. They are all bools, so a
// swapped pair would still compile and remove the wrong state.
commands::SandboxCommand sandbox_from_matches(const Matches& m) {
  auto [name, sub] = nested(m);
  if (name == "provision") return commands::sandbox::Provision{opt_path(*sub, "from")};
  if (name == "manifest") return commands::sandbox::Manifest{};
  if (name == "reset")
    return commands::sandbox::Reset{req_flag(*sub, "images"), req_flag(*sub, "work"), req_flag(*sub, "all")};
  unknown_subcommand(name);
}

}  // namespace

// Reads the ids that define_sandbox_join_args declares. The cwd, uid and gid defaults there ("/",
// "0", "0") are what keep these required reads from throwing when the options are left out.
commands::SandboxJoinArgs sandbox_join_from_matches(const Matches& m) {
  commands::SandboxJoinArgs a;
  a.init_pid = req_number<std::uint32_t>(m, "init_pid");
  a.cwd = Path(req_text(m, "cwd"));
  a.uid = req_number<std::uint32_t>(m, "uid");
  a.gid = req_number<std::uint32_t>(m, "gid");
  a.command = m.texts("command");
  // A list has no absent state, so a missing command shows up as an empty vector and needs this
  // explicit check.
  if (a.command.empty()) missing("command");
  return a;
}

// Turns the chosen subcommand into its alternative of the Commands variant. A new subcommand needs
// a branch here as well as its entry in subcommand_table; without the branch it parses and then
// ends in unknown_subcommand.
Commands cli_parse_subcommand(const Matches& top) {
  using namespace commands;
  auto [name, mp] = nested(top);
  const Matches& m = *mp;
  if (name == "start")
    return Start{m.text("relay_url"), m.text("serve_web"), opt_path(m, "web_dir"), req_flag(m, "session_sandbox"),
                 paths(m, "expose"), req_flag(m, "kvm"), opt_path(m, "github_policy"),
                 opt_path(m, "github_policy_module")};
  if (name == "github") return Github{github_from_matches(m)};
  if (name == "sandbox") return Sandbox{sandbox_from_matches(m)};
  if (name == "sandbox-init") return SandboxInit{m.texts("args")};
  if (name == "sandbox-join") return SandboxJoin{sandbox_join_from_matches(m)};
  if (name == "ticket") return Ticket{req_flag(m, "read_only"), req_text(m, "ttl"), m.text("url"), m.text("ai_proxy")};
  if (name == "ls") return Ls{};
  // cols and rows carry grammar defaults (120 and 36), so they can be read as required, while
  // in_session has none and stays an optional number.
  if (name == "new")
    return New{req_number<std::uint16_t>(m, "cols"), req_number<std::uint16_t>(m, "rows"), m.text("cwd"),
               m.number("in_session"), req_flag(m, "preserve"), m.text("profile"), m.texts("github_profile"),
               m.texts("command")};
  if (name == "join") return Join{req_number<std::uint64_t>(m, "target"), m.texts("command")};
  if (name == "approvals") return Approvals{};
  if (name == "approve") return Approve{req_number<std::uint64_t>(m, "id")};
  if (name == "deny") return Deny{req_number<std::uint64_t>(m, "id")};
  if (name == "attach") return Attach{req_number<std::uint64_t>(m, "id")};
  // Fields are filled by position, and the five bools from bash to opencode are interchangeable to
  // the compiler, so keep this order in step with the record.
  if (name == "run")
    return Run{m.text("cwd"),          req_flag(m, "bash"),      req_flag(m, "claude"),
               req_flag(m, "codex"),   req_flag(m, "gemini"),    req_flag(m, "opencode"),
               m.texts("agent_args"),  req_flag(m, "preserve"),  m.text("profile"),
               m.texts("github_profile"), m.number("in_session"), m.texts("command")};
  if (name == "kill") return Kill{req_number<std::uint64_t>(m, "id")};
  if (name == "rename") return Rename{req_number<std::uint64_t>(m, "id"), req_text(m, "title")};
  if (name == "cc") return Cc{m.text("name"), req_flag(m, "all"), opt_path(m, "config"), m.texts("hosts")};
  if (name == "enroll")
    return Enroll{m.text("pubkey"),        m.text("id"),        req_flag(m, "read_only"),
                  req_number<std::uint32_t>(m, "ttl_days"), req_text(m, "relay"), req_text(m, "ttl"),
                  req_flag(m, "json")};
  if (name == "rotate-key") return RotateKey{req_flag(m, "yes")};
  if (name == "ssh-proxy") return SshProxy{req_text(m, "endpoint_id")};
  if (name == "upgrade") return Upgrade{opt_path(m, "exe")};
  unknown_subcommand(name);
}

// The home option is taken from the top-level result, not from the subcommand's own.
Cli cli_from_matches(const Matches& m) {
  Cli cli{opt_path(m, "home"), cli_parse_subcommand(m)};
  return cli;
}

// Fields are assigned by name, so their order does not matter here. The ids have to match those in
// define_bare_args.
Bare bare_from_matches(const Matches& m) {
  Bare b;
  b.home = opt_path(m, "home");
  b.workdir = opt_path(m, "workdir");
  b.bash = req_flag(m, "bash");
  b.claude = req_flag(m, "claude");
  b.codex = req_flag(m, "codex");
  b.gemini = req_flag(m, "gemini");
  b.opencode = req_flag(m, "opencode");
  b.preserve = req_flag(m, "preserve");
  b.profile = m.text("profile");
  b.github_profile = m.texts("github_profile");
  b.kvm = req_flag(m, "kvm");
  b.no_github_auth = req_flag(m, "no_github_auth");
  b.dangerous_github_auth = req_flag(m, "dangerous_github_auth");
  b.agent_args = m.texts("agent_args");
  return b;
}

// Looks the name up by the variant's index, so the array must follow the order of the alternatives
// in Commands. For example, index 0 gives "start" and index 6 gives "ls".
std::string_view command_name(const Commands& c) {
  static constexpr std::string_view names[] = {
      "start", "github", "sandbox", "sandbox-init", "sandbox-join", "ticket", "ls",
      "new",   "join",   "approvals", "approve",    "deny",         "attach", "run",
      "kill",  "rename", "cc",      "enroll",       "rotate-key",   "ssh-proxy", "upgrade",
  };
  // This catches an alternative added without a name, but it compares only the counts: two swapped
  // names would pass.
  static_assert(std::size(names) == std::variant_size_v<Commands>);
  return names[c.index()];
}

}  // namespace zezozuzizovu
