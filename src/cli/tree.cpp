// The grammar of every subcommand and of the bare launcher invocation.
#include <utility>

#include "cli/commands.hpp"
#include "version.hpp"

namespace zezozuzizovu {

using cli::Arg;
using cli::Command;
using cli::flag;
using cli::option;
using cli::positional;
using VT = cli::ValueType;

namespace {

// In the Arg lists passed here, the first string is the id that the converters in convert.cpp look
// up, and the second is the long option as typed. Renaming an id here without changing it there
// makes a required read throw, or an optional one come back empty.
Command sub(std::string name, std::string about, std::vector<Arg> args = {}) {
  Command c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.args = std::move(args);
  return c;
}

// Subcommands with nested ones: nothing after them gives their help, options
// alone a missing subcommand.
Command with_subcommands(Command c, std::vector<Command> subs) {
  // This replaces the list that c had, so pass all the nested commands in one call.
  c.subcommands = std::move(subs);
  c.subcommand_required = true;
  c.arg_required_else_help = true;
  return c;
}

// The repeatable --expose is read back as a list, so leaving it out gives an empty vector. The
// policy module is tied to --github-policy because it only evaluates that file and has nothing to
// do without one. The other text and path options have no default, so leaving them out reaches
// Start as an empty optional.
Command start_command() {
  return sub("start", "Run the daemon in the foreground",
             {
                 option("relay_url", "relay-url", "RELAY_URL", VT::Text,
                        "Use a specific relay URL instead of the default QUIC relays"),
                 option("serve_web", "serve-web", "SERVE_WEB", VT::Text,
                        "Also serve the web client on this address (e.g. 127.0.0.1:7788)"),
                 option("web_dir", "web-dir", "WEB_DIR", VT::Path,
                        "Directory with the built web client (index.html, assets/)"),
                 flag("session_sandbox", "session-sandbox",
                      "dunecell: keep the daemon on the host and sandbox only the sessions (needs CAP_SYS_ADMIN, "
                      "e.g. root or an existing user namespace). Default: the daemon runs inside the outer sandbox too")
                     .hide(),
                 option("expose", "expose", "DIR", VT::Path,
                        "dunecell: a host directory outside $HOME that sessions may use as a workspace (mounted "
                        "read-write at the same path in the daemon's sandbox)")
                     .repeat(),
                 flag("kvm", "kvm", "dunecell: pass /dev/kvm into sessions"),
                 option("github_policy", "github-policy", "FILE", VT::Path,
                        "dunecell: a Cedar policy file deciding what sessions may do at GitHub through the proxy "
                        "(see the ruletide repository). Without it, sessions may do everything the token can"),
                 option("github_policy_module", "github-policy-module", "FILE", VT::Path,
                        "dunecell: a policy component (maplewick:ruletide/policy) to evaluate --github-policy with, "
                        "instead of the one built into the binary")
                     .requires_arg({"github_policy"}),
             });
}

// The nested names are matched again in github_from_matches, so add or rename one in both places.
// Only login takes an argument, the "dangerous" flag that fills the Login record.
Command github_command() {
  return with_subcommands(
      sub("github", "GitHub credentials for sandboxed sessions (kept by the daemon, proxied to sessions)"),
      {
          sub("login", "Log in with a device code; the tokens are stored in <home>/github.json (mode 600)",
              {flag("dangerous", "dangerous", "Use the OAuth app that may also create repositories and change settings")}),
          sub("logout", "Forget the stored tokens"),
          sub("status", "Show who is logged in and when the token expires"),
      });
}

// The three reset flags are independent in the grammar, with no conflicts between them, so
// --images --work is accepted and both arrive as true. With none given, all three are false, and
// the help text describes that as the default of removing agent state only.
Command sandbox_command() {
  return with_subcommands(
      sub("sandbox", "Sandbox images and state"),
      {
          sub("provision",
              "Download (or copy from a local directory), verify and unpack the images the built-in manifest lists "
              "into `<home>/sandbox/store`",
              {option("from", "from", "FROM", VT::Path, "Take the tarballs from this directory instead of downloading them")}),
          sub("manifest", "Print the built-in image manifest"),
          sub("reset",
              "Remove sandbox state: by default the agents' persisted configuration and tool installs (claude, codex, "
              "gemini, opencode, gitconfig, ~/.local, npm, Julia depot)",
              {
                  flag("images", "images", "Also remove the downloaded images (re-provisioned on the next run)"),
                  flag("work", "work", "Also remove the default workspaces under work/ (your files!)"),
                  flag("all", "all", "Everything: agent state, images and workspaces"),
              }),
      });
}

Command sandbox_init_command() {
  Command c = sub("sandbox-init",
                  "Internal: the sandbox init (namespaces, mounts, pivot_root); arguments as the sandbox launcher "
                  "takes them");
  // Hidden because it is an internal entry point. It still has its row in subcommand_table, so it
  // parses and is found by name like the others.
  c.hidden = true;
  // Raw: the words reach the sandbox launcher as typed.
  Arg args = positional("args", "ARGS", VT::Text).raw_words();
  // The whole tail goes into one argument, "args", which cli_parse_subcommand copies into
  // SandboxInit as a list. Giving this command options of its own would take words away from the
  // launcher.
  c.args.push_back(std::move(args));
  return c;
}

// The "10m" default matters to the conversion, which reads ttl as required text: with no --ttl the
// ticket gets "10m", and without the default the same call would throw. url and ai_proxy have no
// default and stay optional.
Command ticket_command() {
  return sub("ticket", "Print a short-lived ticket a browser exchanges for a stored credential",
             {
                 flag("read_only", "read-only", "Issue a read-only ticket"),
                 option("ttl", "ttl", "TTL", VT::Text, "How long the ticket stays valid (e.g. 10m, 2h, 90s)").def("10m"),
                 option("url", "url", "URL", VT::Text,
                        std::string("Print a full URL for a web client hosted at this base (e.g. ") + FERROWLIGHT_WEB_URL +
                            ")"),
                 option("ai_proxy", "ai-proxy", "AI_PROXY", VT::Text,
                        "AI proxy URL to hand the browser in the link (the relay's `--http` address plus `/ai`); for a "
                        "page tunnelled to another machine that cannot guess it. Stored per browser"),
             });
}

// --in joins a sandbox that already exists, so it conflicts with the options that describe a fresh
// one: --cwd, --preserve, --profile and --github-profile. The defaults for cols and rows are text
// that goes through the same U16 type as typed values, giving 120 by 36 when neither is set. An
// empty command list is valid and stands for $SHELL, as the help says.
Command new_command() {
  return sub("new", "Create a session running COMMAND (default: $SHELL)",
             {
                 option("cols", "cols", "COLS", VT::U16).def("120"),
                 option("rows", "rows", "ROWS", VT::U16).def("36"),
                 option("cwd", "cwd", "CWD", VT::Text).conflicts_with({"in_session"}),
                 option("in_session", "in", "SESSION", VT::U64,
                        "Create the session inside this session's sandbox (same files, processes, hostname)")
                     .conflicts_with({"cwd", "preserve", "profile", "github_profile"}),
                 flag("preserve", "preserve", "Mount the directory at its own path instead of /workspace"),
                 option("profile", "profile", "NAME", VT::Text, "A named Claude Code profile (separate login and settings)"),
                 option("github_profile", "github-profile", "NAME", VT::Text,
                        "A GitHub policy profile the session's requests are decided with (repeatable)")
                     .repeat(),
                 positional("command", "COMMAND", VT::Text).multi(),
             });
}

// Shared by approve, deny, attach and kill. The id is required and U64, matching the required
// std::uint64_t read in cli_parse_subcommand, so all four change together.
Command id_command(std::string name, std::string about) {
  return sub(std::move(name), std::move(about), {positional("id", "ID", VT::U64).req()});
}

// What to start is one choice among bash, an agent or a command. The list on --bash names only the
// command, because its conflicts with the agents are written on the agent flags; a new agent has
// to be added to each of those lists. --agent-arg conflicts with bash and the command since
// neither runs an agent CLI. As in new_command, --in excludes the options that shape a fresh
// sandbox, so `run --in 3 --preserve` is refused.
Command run_command() {
  return sub("run",
             "Start a session in the current directory and attach this terminal to it (a shell, or `-- cmd\u2026`). "
             "Starts the daemon if none runs",
             {
                 option("cwd", "cwd", "CWD", VT::Text, "Directory to use instead of the current one"),
                 flag("bash", "bash", "A login shell instead of the agent CLI").conflicts_with({"command"}),
                 flag("claude", "claude", "Start claude (dunecell's `run` defaults to a shell)")
                     .conflicts_with({"bash", "command", "codex", "gemini", "opencode"}),
                 flag("codex", "codex", "Start codex").conflicts_with({"bash", "command", "gemini", "opencode"}),
                 flag("gemini", "gemini", "Start gemini").conflicts_with({"bash", "command", "codex", "opencode"}),
                 flag("opencode", "opencode", "Start opencode").conflicts_with({"bash", "command", "codex", "gemini"}),
                 option("agent_args", "agent-arg", "ARG", VT::Text,
                        "An argument for the agent CLI (repeatable), after its own flags")
                     .repeat()
                     .conflicts_with({"bash", "command"}),
                 flag("preserve", "preserve", "Mount the directory at its own path instead of /workspace")
                     .conflicts_with({"in_session"}),
                 option("profile", "profile", "NAME", VT::Text, "A named Claude Code profile (separate login and settings)")
                     .conflicts_with({"in_session"}),
                 option("github_profile", "github-profile", "NAME", VT::Text,
                        "A GitHub policy profile the session's requests are decided with (repeatable)")
                     .repeat()
                     .conflicts_with({"in_session"}),
                 option("in_session", "in", "SESSION", VT::U64, "Start inside this session's sandbox instead of a fresh one")
                     .conflicts_with({"cwd"}),
                 positional("command", "COMMAND", VT::Text).multi(),
             });
}

// The id and the spelling differ on purpose for one option: --host is repeatable and is collected
// under "hosts". For example, `--host a --host b` arrives in the record as the list a, b. The
// short form of --config is -F, the letter ssh itself uses for its configuration file.
Command cc_command() {
  return sub("cc",
             "Speak tmux control mode (`tmux -CC` compatible) on stdio. Use from iTerm2 as the profile command: "
             "`ssh host ferrowlight cc`",
             {
                 option("name", "name", "NAME", VT::Text, "Label shown as the controller (default: user@host (cc))"),
                 flag("all", "all",
                      "Merge every machine enrolled in ~/.ssh/ferrowlight/config into one control-mode session (runs on "
                      "the client; needs the certificates)"),
                 option("config", "config", "CONFIG", VT::Path, "ssh_config to read enrolled machines from (with --all)")
                     .short_('F'),
                 option("hosts", "host", "HOSTS", VT::Text, "Only these machines (labels), with --all").repeat(),
             });
}

// The public key is not marked required, because its absence selects the scp flow described in the
// help. The defaults for ttl_days, relay and ttl back the required reads in the conversion, so
// removing one makes a plain `enroll` throw. Here "id" is a text label, unlike the numeric id of
// id_command, and ttl_days is the certificate's validity while ttl is that of the printed command.
Command enroll_command() {
  return sub("enroll",
             "Let an SSH client reach this daemon's control mode. Without a key: prints one `scp` command that fetches "
             "a certificate through the relay (valid 10 minutes). With a public key: signs it here and prints the "
             "files to paste (no relay needed)",
             {
                 positional("pubkey", "PUBKEY", VT::Text, "Path to an OpenSSH public key file, or the key line itself"),
                 option("id", "id", "ID", VT::Text, "Label for the certificate (shown as the controller), e.g. you@laptop"),
                 flag("read_only", "read-only", "Issue a read-only certificate"),
                 option("ttl_days", "ttl-days", "TTL_DAYS", VT::U32, "Validity in days").def("365"),
                 option("relay", "relay", "RELAY", VT::Text,
                        "Relay ([user@]host[:port]) for ProxyJump; \"none\" makes the stanza dial over QUIC with "
                        "`ferrowlight ssh-proxy` instead")
                     .def(default_enroll_relay),
                 option("ttl", "ttl", "TTL", VT::Text, "With the scp flow: how long the printed command stays valid")
                     .def("10m"),
                 flag("json", "json", "Print JSON instead of text"),
             });
}

// The arguments come from define_sandbox_join_args instead of being listed again, so
// sandbox_join_from_matches can read the result of any command built with that function.
Command sandbox_join_command() {
  Command c = define_sandbox_join_args(sub("sandbox-join", "Internal: run a command in an existing session's sandbox"));
  c.hidden = true;
  return c;
}

// Every subcommand by name, in the order help lists them; each is built
// only when it is asked for.
struct SubcommandEntry {
  // This has to equal the name the builder gives its Command: the lookups here compare this field,
  // while cli_parse_subcommand compares the name found by the parser.
  std::string_view name;
  // A plain function pointer keeps the table constexpr. Lambdas in the table must therefore
  // capture nothing, or they would not convert.
  Command (*build)();
};

// A new row also needs a branch in cli_parse_subcommand, an alternative in Commands and a name in
// command_name. Only the last two are checked against each other at compile time, and only by
// count.
constexpr SubcommandEntry subcommand_table[] = {
    {"start", start_command},
    {"github", github_command},
    {"sandbox", sandbox_command},
    {"sandbox-init", sandbox_init_command},
    {"sandbox-join", sandbox_join_command},
    {"ticket", ticket_command},
    {"ls", [] { return sub("ls", "List sessions"); }},
    {"new", new_command},
    {"join",
     [] {
       // The target is required while the command may be empty, which the help describes as
       // attaching a shell. With `join 7 make test` the target is 7 and the command is the list
       // make, test.
       return sub("join",
                  "From inside a sandboxed session: work in another session's sandbox. The user is asked to allow it; "
                  "on approval a shell there is attached to this terminal",
                  {positional("target", "TARGET", VT::U64).req(), positional("command", "COMMAND", VT::Text).multi()});
     }},
    {"approvals", [] { return sub("approvals", "Pending approval requests"); }},
    {"approve", [] { return id_command("approve", "Allow a pending request"); }},
    {"deny", [] { return id_command("deny", "Refuse a pending request"); }},
    {"attach",
     [] {
       return id_command("attach",
                         "Attach this terminal to a session (passthrough; Ctrl-] detaches, the session keeps running)");
     }},
    {"run", run_command},
    {"kill", [] { return id_command("kill", "Kill a session"); }},
    {"rename",
     [] {
       // Positionals are filled in the order given, so `rename 5 build` reads 5 as the id and
       // "build" as the title. Swapping the two entries would change the command line users type.
       return sub("rename", "Rename a session",
                  {positional("id", "ID", VT::U64).req(), positional("title", "TITLE", VT::Text).req()});
     }},
    {"cc", cc_command},
    {"enroll", enroll_command},
    {"rotate-key",
     [] {
       return sub("rotate-key",
                  "Replace this machine's identity key. Every certificate, browser credential, ticket and saved link "
                  "for it stops working; the endpoint id changes. Restart the daemon afterwards and re-enroll clients",
                  {flag("yes", "yes", "Skip the confirmation prompt")});
     }},
    {"ssh-proxy",
     [] {
       return sub("ssh-proxy", "ProxyCommand: dial a daemon's SSH server over QUIC and pipe it to stdio",
                  {positional("endpoint_id", "ENDPOINT_ID", VT::Text).req()});
     }},
    {"upgrade",
     [] {
       // The path has no default, so leaving out --exe gives an empty optional, which the help
       // defines as this same executable.
       return sub("upgrade",
                  "Replace the running daemon with this executable (or `--exe`), keeping every session: the daemon "
                  "re-executes itself in place and the sessions continue in it. Viewers reconnect",
                  {option("exe", "exe", "EXE", VT::Path, "The executable to upgrade to (default: this one)")});
     }},
};

// An empty filter builds all the commands, and a name builds just that one: "ls" gives a vector of
// one, skipping the others' argument lists. A name that is not in the table gives an empty vector,
// not an error, so check with names_subcommand first where that matters.
std::vector<Command> subcommands(std::string_view only) {
  std::vector<Command> out;
  for (const auto& e : subcommand_table)
    if (only.empty() || e.name == only) out.push_back(e.build());
  return out;
}

}  // namespace

std::string_view launcher_about() {
  return "Terminal sessions in sandboxes, shared with a browser. With no subcommand: run an agent (or a shell) in a "
         "sandbox with this directory as /workspace; flags: `dunecell --bash --help` shows them.";
}

// An exact, case-sensitive match on the table that builds no Command: "ls" is found, while "LS"
// and "--help" are not. An empty word matches nothing here, although subcommands() takes an empty
// filter to mean all.
bool names_subcommand(std::string_view word) {
  for (const auto& e : subcommand_table)
    if (e.name == word) return true;
  return false;
}

// The home option is added to whatever arguments cmd already has, but the subcommands, version and
// about text are overwritten. Set those three after this call if they should differ.
Command cli_command(Command cmd, std::string_view only) {
  cmd.args.push_back(option("home", "home", "HOME", VT::Path,
                            "State directory (keys, socket). Default: $FERROWLIGHT_HOME or ~/.ferrowlight "
                            "($DUNECELL_HOME or ~/.dunecell for dunecell). Inside a sandboxed session the commands talk "
                            "to the session's daemon unless this is given")
                         .global_());
  // With a filter, help built from this tree lists only the chosen command, so pass an empty one
  // when the full list has to be shown.
  cmd.subcommands = subcommands(only);
  cmd.subcommand_required = true;
  cmd.arg_required_else_help = true;
  cmd.version = FERROWLIGHT_VERSION_TEXT;
  cmd.about = "Share terminal sessions with a browser over QUIC";
  return cmd;
}

// Adds to the arguments cmd already has, so its own positionals would come before init_pid. The
// command must follow `--`, which keeps its options apart from ours: `4242 --cd /src -- ls -l`
// gives init_pid 4242, cwd /src, uid 0, gid 0 and the command ls, -l. Note that the id "cwd" is
// typed as --cd.
Command define_sandbox_join_args(Command cmd) {
  cmd.args.push_back(positional("init_pid", "INIT_PID", VT::U32).req());
  cmd.args.push_back(option("cwd", "cd", "CWD", VT::Path).def("/"));
  cmd.args.push_back(option("uid", "uid", "UID", VT::U32).def("0"));
  cmd.args.push_back(option("gid", "gid", "GID", VT::U32).def("0"));
  cmd.args.push_back(positional("command", "COMMAND", VT::Text).multi().after_dashdash().req());
  return cmd;
}

// Assigning cmd.args discards any arguments set before, unlike define_sandbox_join_args, which
// adds to them. Among the five choices from bash to opencode each conflicting pair is written
// once, on the earlier flag, which is why the lists shrink from four names to none; a new agent
// goes into the list of every flag before it. Words after `--` go to the agent: `--claude --
// --resume` sets claude and puts --resume in agent_args.
Command define_bare_args(Command cmd) {
  cmd.about = "Run an agent (or a shell) in a sandbox with this directory as /workspace";
  cmd.version = FERROWLIGHT_VERSION_TEXT;
  cmd.args = {
      option("home", "home", "HOME", VT::Path, "State directory. Default: $DUNECELL_HOME or ~/.dunecell"),
      option("workdir", "workdir", "DIR", VT::Path, "Workspace directory (default: the current one)").short_('w'),
      flag("bash", "bash", "A login shell (the default unless launched as claudecell/codexcell/geminicell/opencodecell)")
          .conflicts_with({"claude", "codex", "gemini", "opencode"}),
      flag("claude", "claude").conflicts_with({"codex", "gemini", "opencode"}),
      flag("codex", "codex").conflicts_with({"gemini", "opencode"}),
      flag("gemini", "gemini").conflicts_with({"opencode"}),
      flag("opencode", "opencode"),
      flag("preserve", "preserve", "Mount the workspace at its own path instead of /workspace"),
      option("profile", "profile", "NAME", VT::Text, "A named Claude Code profile: separate login and settings under it"),
      option("github_profile", "github-profile", "NAME", VT::Text,
             "A GitHub policy profile the session's requests are decided with (repeatable)")
          .repeat(),
      flag("kvm", "kvm", "Pass /dev/kvm through (takes effect when this command starts the daemon)"),
      flag("no_github_auth", "no-github-auth",
           "Accepted for compatibility with the earlier launcher; logins only happen when a session needs one")
          .hide(),
      flag("dangerous_github_auth", "dangerous-github-auth",
           "Log in now with the OAuth app that may create repositories and change settings (and use it for later "
           "logins). Without it, the daemon asks for a standard login the first time a session needs GitHub "
           "credentials"),
      positional("agent_args", "AGENT_ARGS", VT::Text, "Arguments for the agent CLI (after `--`)").multi().after_dashdash(),
  };
  return cmd;
}

Command build_cli_command(const ProgramIdentity& identity, std::string_view only) {
  Command top;
  top.name = "zezozuzizovu";
  top = cli_command(std::move(top), only);
  top.name = std::string(identity.name);
  // This has to come after cli_command, which sets its own about text and would overwrite the
  // launcher's.
  if (identity.launcher) top.about = std::string(launcher_about());
  return top;
}

// No subcommands are attached, so a line parsed with this tree holds only the launcher's flags,
// its options and the agent's words. define_bare_args leaves the name alone, so the real program
// name can be set after it.
Command build_bare_command(const ProgramIdentity& identity) {
  Command top;
  top.name = "zezozuzizovu";
  top = define_bare_args(std::move(top));
  top.name = std::string(identity.name);
  return top;
}

}  // namespace zezozuzizovu
