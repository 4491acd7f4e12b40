// The command tree and the bare grammar against the command lines users type.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "app/entry.hpp"
#include "app/wiring.hpp"

namespace zezozuzizovu {
namespace {

using cli::ErrorKind;
using V = std::vector<std::string>;

// Splits on whitespace and knows no quoting, so it cannot produce an empty argument. Cases that
// need one spell out the list instead.
V words(const std::string& line) {
  V out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The parser expects the program path as the first element. The list is taken by value, so the
// caller's copy stays as it was.
V with_program(const char* program, V args) {
  args.insert(args.begin(), program);
  return args;
}

// The plain identity never falls back, so every refusal of the tree shows.
std::variant<Cli, Bare> parse_plain(const V& args) {
  return parse_command_line(plain_identity(), with_program("ferrowlight", args));
}
// With the launcher identity the tree is tried first, and the bare grammar only when the refusal
// is one of the kinds that falls_back accepts.
std::variant<Cli, Bare> parse_launcher(const V& args, const char* program = "dunecell") {
  return parse_command_line(identity_from_program_path(program), with_program(program, args));
}

// Parses a line that the tree must accept. A refusal is recorded with its text and thrown again,
// which ends the test, as there is no value to go on with.
Cli tree(const V& args) {
  try {
    return std::get<Cli>(parse_plain(args));
  } catch (const cli::ParseError& e) {
    ADD_FAILURE() << "refused: " << e.text();
    throw;
  }
}

// Parses a line that must end up in the bare grammar. If the tree accepts it instead, std::get
// throws and the test fails.
Bare bare(const V& args) {
  try {
    return std::get<Bare>(parse_launcher(args));
  } catch (const cli::ParseError& e) {
    ADD_FAILURE() << "refused: " << e.text();
    throw;
  }
}

cli::ParseError refusal(const std::function<std::variant<Cli, Bare>()>& f) {
  try {
    f();
  } catch (const cli::ParseError& e) {
    return e;
  }
  ADD_FAILURE() << "accepted";
  return cli::ParseError(ErrorKind::DisplayHelp, "", "");
}

// A command line without the program name, and the kind of error it must give.
struct Refused {
  V args;
  ErrorKind kind;
};

// Pins the kind of each refusal, because the kind decides both the exit status and whether the
// launcher falls back to the bare grammar. A change of kind here can therefore change what the
// launcher does with the same line.
TEST(CommandTree, RefusesWithTheKindOfTheFault) {
  // Numbers sit one past their range: 65536 for 16 bits, 4294967296 for 32 and
  // 18446744073709551616 for 64. A dash matters too: in "--cols -1" the second word is not taken
  // as a value, so the value is missing (InvalidValue), while "--cols=-1" hands -1 to the number
  // check (ValueValidation). An empty line asks for help, but "--home /x" alone only lacks its
  // subcommand.
  const std::vector<Refused> cases = {
      {{}, ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand},
      {words("--home /x"), ErrorKind::MissingSubcommand},
      {words("foo"), ErrorKind::InvalidSubcommand},
      {words("--home /a --home /b ls"), ErrorKind::ArgumentConflict},
      {{"--home", "", "ls"}, ErrorKind::InvalidValue},
      {words("ls 3"), ErrorKind::UnknownArgument},
      {words("ls --bogus"), ErrorKind::UnknownArgument},
      {words("kill 0x10"), ErrorKind::ValueValidation},
      {words("kill seven"), ErrorKind::ValueValidation},
      {words("kill 18446744073709551616"), ErrorKind::ValueValidation},
      {words("kill -1"), ErrorKind::UnknownArgument},
      {words("kill"), ErrorKind::MissingRequiredArgument},
      {words("kill 1 2"), ErrorKind::UnknownArgument},
      {{"kill", ""}, ErrorKind::ValueValidation},
      {words("new --cols 65536"), ErrorKind::ValueValidation},
      {words("new --cols=-1"), ErrorKind::ValueValidation},
      {words("new --cols=-0"), ErrorKind::ValueValidation},
      {words("new --rows=-0"), ErrorKind::ValueValidation},
      {words("enroll --ttl-days=-0"), ErrorKind::ValueValidation},
      {words("new --cols -1"), ErrorKind::InvalidValue},
      {words("new --in 7 --cwd /tmp"), ErrorKind::ArgumentConflict},
      {words("new --in 7 --preserve"), ErrorKind::ArgumentConflict},
      {words("new --preserve --in 3"), ErrorKind::ArgumentConflict},
      {words("new --in 7 --profile x"), ErrorKind::ArgumentConflict},
      {words("new --in 7 --github-profile x"), ErrorKind::ArgumentConflict},
      {words("new --in abc"), ErrorKind::ValueValidation},
      {words("new --in -3"), ErrorKind::InvalidValue},
      {words("new -x"), ErrorKind::UnknownArgument},
      {words("new --cwd /a --cwd /b"), ErrorKind::ArgumentConflict},
      {words("new --preserve --preserve"), ErrorKind::ArgumentConflict},
      {words("join"), ErrorKind::MissingRequiredArgument},
      {words("approve"), ErrorKind::MissingRequiredArgument},
      {words("approve 1 2"), ErrorKind::UnknownArgument},
      {words("start --version"), ErrorKind::UnknownArgument},
      {words("start extra"), ErrorKind::UnknownArgument},
      {words("start --kvm --kvm"), ErrorKind::ArgumentConflict},
      {words("start --kvm=yes"), ErrorKind::TooManyValues},
      {words("start --serve-web"), ErrorKind::InvalidValue},
      {words("start --github-policy-module m.wasm"), ErrorKind::MissingRequiredArgument},
      {{"start", "--web-dir", ""}, ErrorKind::InvalidValue},
      {{"start", "--expose", ""}, ErrorKind::InvalidValue},
      {{"start", "--github-policy", ""}, ErrorKind::InvalidValue},
      {words("ticket --ttl 10m --ttl 1h"), ErrorKind::ArgumentConflict},
      {words("ticket --ttl"), ErrorKind::InvalidValue},
      {words("run --claude --codex"), ErrorKind::ArgumentConflict},
      {words("run --bash --gemini"), ErrorKind::ArgumentConflict},
      {words("run --claude vim"), ErrorKind::ArgumentConflict},
      {words("run --bash vim"), ErrorKind::ArgumentConflict},
      {words("run --bash --agent-arg x"), ErrorKind::ArgumentConflict},
      {words("run --agent-arg x vim"), ErrorKind::ArgumentConflict},
      {words("run --codex --agent-arg -v"), ErrorKind::InvalidValue},
      {words("run --in 3 --cwd /tmp"), ErrorKind::ArgumentConflict},
      {words("run --in 3 --preserve"), ErrorKind::ArgumentConflict},
      {words("run --in 3 --profile p"), ErrorKind::ArgumentConflict},
      {words("run --in 3 --github-profile g"), ErrorKind::ArgumentConflict},
      {words("run --claude --claude"), ErrorKind::ArgumentConflict},
      {words("run --cwd /a --cwd /b"), ErrorKind::ArgumentConflict},
      {words("run --in -1"), ErrorKind::InvalidValue},
      {words("rename 3"), ErrorKind::MissingRequiredArgument},
      {words("rename 3 a b"), ErrorKind::UnknownArgument},
      {{"cc", "--config", ""}, ErrorKind::InvalidValue},
      {words("cc --all --all"), ErrorKind::ArgumentConflict},
      {words("cc --name a --name b"), ErrorKind::ArgumentConflict},
      {words("cc -f x"), ErrorKind::UnknownArgument},
      {words("cc --hosts a"), ErrorKind::UnknownArgument},
      {words("enroll --ttl-days 4294967296"), ErrorKind::ValueValidation},
      {words("enroll --ttl-days 1.5"), ErrorKind::ValueValidation},
      {words("enroll --ttl-days=-1"), ErrorKind::ValueValidation},
      {words("enroll a b"), ErrorKind::UnknownArgument},
      {words("enroll --json --json"), ErrorKind::ArgumentConflict},
      {words("rotate-key -y"), ErrorKind::UnknownArgument},
      {words("rotate-key yes"), ErrorKind::UnknownArgument},
      {words("ssh-proxy"), ErrorKind::MissingRequiredArgument},
      {words("ssh-proxy a b"), ErrorKind::UnknownArgument},
      {words("upgrade /tmp/new"), ErrorKind::UnknownArgument},
      {{"upgrade", "--exe", ""}, ErrorKind::InvalidValue},
      {words("github"), ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand},
      {words("github --home /x"), ErrorKind::MissingSubcommand},
      {words("github nope"), ErrorKind::InvalidSubcommand},
      {words("github login --dangerous --dangerous"), ErrorKind::ArgumentConflict},
      {words("github logout x"), ErrorKind::UnknownArgument},
      {words("github status --all"), ErrorKind::UnknownArgument},
      {words("sandbox"), ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand},
      {words("sandbox-join 4242"), ErrorKind::MissingRequiredArgument},
      {words("sandbox-join -- id"), ErrorKind::ValueValidation},
      {words("sandbox-join 4242 id"), ErrorKind::UnknownArgument},
      {words("sandbox-join 4294967296 -- id"), ErrorKind::ValueValidation},
      {words("sandbox-join 12ab -- id"), ErrorKind::ValueValidation},
      {words("--help"), ErrorKind::DisplayHelp},
      {words("-h"), ErrorKind::DisplayHelp},
      {words("help start"), ErrorKind::DisplayHelp},
      {words("help foo"), ErrorKind::InvalidSubcommand},
      {words("start --help"), ErrorKind::DisplayHelp},
      {words("kill --help"), ErrorKind::DisplayHelp},
      {words("--version"), ErrorKind::DisplayVersion},
      {words("-V"), ErrorKind::DisplayVersion},
  };
  for (const auto& c : cases) {
    std::string line;
    // Each word is quoted in the trace so that an empty argument stays visible, as in ferrowlight
    // 'kill' ''.
    for (const auto& w : c.args) line += " '" + w + "'";
    SCOPED_TRACE("ferrowlight" + line);
    auto e = refusal([&] { return parse_plain(c.args); });
    // Names are compared rather than enum values, so a failure prints readable kinds.
    EXPECT_EQ(cli::kind_name(e.kind()), cli::kind_name(c.kind)) << e.text();
    // Only help and version that were asked for exit with 0. The help shown for an empty command
    // line is still a refusal and exits with 2.
    EXPECT_EQ(e.exit_code(), c.kind == ErrorKind::DisplayHelp || c.kind == ErrorKind::DisplayVersion ? 0 : 2);
  }
}

// Extracts the expected subcommand. The EXPECT names the one that was actually parsed before
// std::get throws on a mismatch. The result is a copy, so it outlives the temporary Cli that the
// callers pass in.
template <class T>
T as(const Cli& c) {
  EXPECT_TRUE(std::holds_alternative<T>(c.command)) << "got " << command_name(c.command);
  return std::get<T>(c.command);
}

// The counterpart of the refusals above: both ends of each range are accepted, and so is a leading
// plus sign.
TEST(CommandTree, StrictNumbersAcceptTheirWholeRange) {
  EXPECT_EQ(as<commands::Kill>(tree(words("kill 7"))).id, 7u);
  EXPECT_EQ(as<commands::Kill>(tree(words("kill +7"))).id, 7u);
  EXPECT_EQ(as<commands::Kill>(tree(words("kill 0"))).id, 0u);
  EXPECT_EQ(as<commands::Kill>(tree(words("kill 18446744073709551615"))).id, UINT64_MAX);
  EXPECT_EQ(as<commands::Approve>(tree(words("approve 18446744073709551615"))).id, UINT64_MAX);
  EXPECT_EQ(as<commands::Attach>(tree(words("attach 0"))).id, 0u);
  // Zero columns pass the parser, which checks only that the number fits 16 bits.
  auto n = as<commands::New>(tree(words("new --cols 0 --rows 65535")));
  EXPECT_EQ(n.cols, 0);
  EXPECT_EQ(n.rows, 65535);
  EXPECT_EQ(as<commands::New>(tree(words("new --in +3"))).in_session, 3u);
  EXPECT_EQ(as<commands::Enroll>(tree(words("enroll --ttl-days 0"))).ttl_days, 0u);
  EXPECT_EQ(as<commands::Enroll>(tree(words("enroll --ttl-days 4294967295"))).ttl_days, 4294967295u);
  EXPECT_EQ(as<commands::Run>(tree(words("run --in 18446744073709551615"))).in_session, UINT64_MAX);
  EXPECT_EQ(as<commands::SandboxJoin>(tree(words("sandbox-join 4294967295 -- id"))).args.init_pid, 4294967295u);
}

// An option that was not given stays empty where its absence has a meaning of its own, and takes a
// fixed default elsewhere. The code behind the commands relies on that difference.
TEST(CommandTree, DefaultsFillAbsentOptions) {
  auto s = as<commands::Start>(tree(words("start")));
  EXPECT_FALSE(s.relay_url || s.serve_web || s.web_dir || s.github_policy || s.github_policy_module);
  EXPECT_FALSE(s.session_sandbox || s.kvm);
  EXPECT_TRUE(s.expose.empty());

  auto t = as<commands::Ticket>(tree(words("ticket")));
  EXPECT_FALSE(t.read_only);
  // Durations remain text at this stage, so the default is compared as the string it would be
  // typed as.
  EXPECT_EQ(t.ttl, "10m");
  EXPECT_FALSE(t.url || t.ai_proxy);

  auto n = as<commands::New>(tree(words("new")));
  // The same 120 and 36 must appear in the help text, which HelpListsVisibleCommandsOnly checks.
  EXPECT_EQ(n.cols, 120);
  EXPECT_EQ(n.rows, 36);
  EXPECT_FALSE(n.cwd || n.in_session || n.profile || n.preserve);
  EXPECT_TRUE(n.github_profile.empty() && n.command.empty());

  auto e = as<commands::Enroll>(tree(words("enroll")));
  EXPECT_FALSE(e.pubkey || e.id || e.read_only || e.json);
  EXPECT_EQ(e.ttl_days, 365u);
  EXPECT_EQ(e.ttl, "10m");
  // Only the port at the end of the default relay is pinned. The size test comes first because the
  // subtraction would wrap around on a shorter string, and it also requires something before the
  // five characters ":2222".
  EXPECT_TRUE(e.relay.size() > 5 && e.relay.substr(e.relay.size() - 5) == ":2222") << e.relay;

  // The words after "--" form the command untouched, so "-c" is not read as an option of
  // sandbox-join.
  auto j = as<commands::SandboxJoin>(tree(words("sandbox-join 4242 -- /bin/sh -c true"))).args;
  EXPECT_EQ(j.init_pid, 4242u);
  EXPECT_EQ(j.cwd, "/");
  EXPECT_EQ(j.uid, 0u);
  EXPECT_EQ(j.gid, 0u);
  EXPECT_EQ(j.command, words("/bin/sh -c true"));

  auto r = as<commands::Run>(tree(words("run")));
  EXPECT_FALSE(r.cwd || r.bash || r.claude || r.codex || r.gemini || r.opencode || r.preserve || r.profile ||
               r.in_session);
  EXPECT_TRUE(r.agent_args.empty() && r.github_profile.empty() && r.command.empty());

  auto c = as<commands::Cc>(tree(words("cc")));
  EXPECT_FALSE(c.name || c.all || c.config);
  EXPECT_TRUE(c.hosts.empty());
  EXPECT_FALSE(as<commands::RotateKey>(tree(words("rotate-key"))).yes);
  EXPECT_FALSE(as<commands::Upgrade>(tree(words("upgrade"))).exe);
  // github and sandbox carry a second variant for their own subcommand, so the value is unpacked
  // twice.
  EXPECT_FALSE(std::get<commands::github::Login>(as<commands::Github>(tree(words("github login"))).command).dangerous);
  auto reset = std::get<commands::sandbox::Reset>(as<commands::Sandbox>(tree(words("sandbox reset"))).command);
  EXPECT_FALSE(reset.images || reset.work || reset.all);
}

// The parser passes values on without interpreting them: order is kept, commas do not split, and
// text that a later step may refuse still gets through.
TEST(CommandTree, ValuesArriveAsGiven) {
  auto s = as<commands::Start>(tree(words("start --expose /srv/a --expose /srv/b --session-sandbox --github-policy p "
                                          "--github-policy-module m --serve-web x")));
  EXPECT_EQ(s.expose, (std::vector<Path>{"/srv/a", "/srv/b"}));
  EXPECT_TRUE(s.session_sandbox);
  EXPECT_EQ(s.github_policy_module, Path("m"));
  EXPECT_EQ(s.serve_web, "x");
  // An empty relay URL is accepted and differs from an absent one, while an empty --web-dir or
  // --expose is refused in the table above.
  EXPECT_EQ(as<commands::Start>(tree({"start", "--relay-url", ""})).relay_url, "");

  auto t = as<commands::Ticket>(tree(words("ticket --ttl 2h --read-only --ai-proxy X")));
  EXPECT_TRUE(t.read_only);
  EXPECT_EQ(t.ttl, "2h");
  EXPECT_EQ(t.ai_proxy, "X");
  // The empty text must not turn into the default 10m, which is only for a missing option.
  EXPECT_EQ(as<commands::Ticket>(tree({"ticket", "--ttl", ""})).ttl, "");

  auto n = as<commands::New>(tree(words("new --github-profile a --github-profile b,c")));
  // Repeating the option adds entries, and "b,c" stays one entry.
  EXPECT_EQ(n.github_profile, words("a b,c"));
  // Once the first command word is seen, the rest belongs to the command, so "-la" needs no "--"
  // before it. A command whose first word starts with a dash does need it, as two lines below.
  EXPECT_EQ(as<commands::New>(tree(words("new ls -la"))).command, words("ls -la"));
  EXPECT_EQ(as<commands::New>(tree(words("new -- ls -la"))).command, words("ls -la"));
  EXPECT_EQ(as<commands::New>(tree(words("new -- -x"))).command, words("-x"));
  // --in excludes --cwd, --preserve and the profile options, but a size and a command may go with
  // it.
  auto in = as<commands::New>(tree(words("new --in 7 --cols 100 vim")));
  EXPECT_EQ(in.in_session, 7u);
  EXPECT_EQ(in.cols, 100);
  EXPECT_EQ(in.command, words("vim"));
  // The equals sign is the way to give a value that begins with a dash. As a separate word it
  // would be taken for an option.
  EXPECT_EQ(as<commands::New>(tree(words("new --cwd=-odd"))).cwd, "-odd");

  EXPECT_EQ(as<commands::Join>(tree(words("join 4"))).command, V{});
  auto j = as<commands::Join>(tree(words("join 4 make -j8")));
  EXPECT_EQ(j.target, 4u);
  EXPECT_EQ(j.command, words("make -j8"));

  EXPECT_EQ(as<commands::Run>(tree(words("run vim notes.txt"))).command, words("vim notes.txt"));
  EXPECT_EQ(as<commands::Run>(tree(words("run -- htop -d 5"))).command, words("htop -d 5"));
  // Agent arguments are accepted without an agent flag. They conflict with --bash and with a
  // command, as the refusal table shows.
  EXPECT_EQ(as<commands::Run>(tree(words("run --agent-arg x"))).agent_args, words("x"));
  // "-v" has to be attached with an equals sign, while "y" can stand alone. Both forms go into one
  // list in the order given.
  auto r = as<commands::Run>(tree(words("run --codex --agent-arg=-v --agent-arg y")));
  EXPECT_TRUE(r.codex);
  EXPECT_EQ(r.agent_args, words("-v y"));
  auto ri = as<commands::Run>(tree(words("run --in 3 --claude --agent-arg x")));
  EXPECT_TRUE(ri.claude);
  EXPECT_EQ(ri.in_session, 3u);

  auto rn = as<commands::Rename>(tree(words("rename 3 build")));
  EXPECT_EQ(rn.id, 3u);
  EXPECT_EQ(rn.title, "build");
  EXPECT_EQ(as<commands::Rename>(tree(words("rename 3 -- -x"))).title, "-x");
  // An empty title is a value, not a missing argument, so the required check is satisfied.
  EXPECT_EQ(as<commands::Rename>(tree({"rename", "3", ""})).title, "");

  EXPECT_EQ(as<commands::Cc>(tree(words("cc --host a --host b,c"))).hosts, words("a b,c"));
  // The short option takes its value as the next word, joined on, or after an equals sign, which
  // is not part of the path.
  for (const auto& line : {"cc -F /tmp/cfg", "cc -F/tmp/cfg", "cc --config=/tmp/cfg", "cc -F=/tmp/cfg"}) {
    EXPECT_EQ(as<commands::Cc>(tree(words(line))).config, Path("/tmp/cfg")) << line;
  }
  auto cc = as<commands::Cc>(tree(words("cc --all --name x --host a")));
  EXPECT_TRUE(cc.all);
  EXPECT_EQ(cc.name, "x");

  // Options may stand on both sides of the positional key. The tilde is not expanded here, and
  // "3x" passes although it is no plain duration.
  auto e = as<commands::Enroll>(tree(words("enroll --id me ~/.ssh/id.pub --read-only --json --relay none --ttl 3x")));
  EXPECT_EQ(e.pubkey, "~/.ssh/id.pub");
  EXPECT_EQ(e.id, "me");
  EXPECT_TRUE(e.read_only && e.json);
  EXPECT_EQ(e.relay, "none");
  EXPECT_EQ(e.ttl, "3x");
  EXPECT_EQ(as<commands::Enroll>(tree({"enroll", "--relay", ""})).relay, "");
  EXPECT_TRUE(as<commands::RotateKey>(tree(words("rotate-key --yes"))).yes);
  EXPECT_EQ(as<commands::SshProxy>(tree(words("ssh-proxy abc"))).endpoint_id, "abc");
  EXPECT_EQ(as<commands::Upgrade>(tree(words("upgrade --exe=/tmp/new"))).exe, Path("/tmp/new"));
  EXPECT_EQ(as<commands::Upgrade>(tree(words("upgrade --exe /tmp/new"))).exe, Path("/tmp/new"));

  EXPECT_TRUE(std::get<commands::github::Login>(as<commands::Github>(tree(words("github login --dangerous"))).command)
                  .dangerous);
  EXPECT_EQ(std::get<commands::sandbox::Provision>(
                as<commands::Sandbox>(tree(words("sandbox provision --from /mnt/images"))).command)
                .from,
            Path("/mnt/images"));
  // The three reset flags do not exclude one another, --all included.
  auto reset = std::get<commands::sandbox::Reset>(
      as<commands::Sandbox>(tree(words("sandbox reset --images --work --all"))).command);
  EXPECT_TRUE(reset.images && reset.work && reset.all);

  auto sj = as<commands::SandboxJoin>(tree(words("sandbox-join 4242 --cd /workspace --uid 1000 --gid 1000 -- id"))).args;
  EXPECT_EQ(sj.cwd, "/workspace");
  EXPECT_EQ(sj.uid, 1000u);
  EXPECT_EQ(sj.gid, 1000u);
  EXPECT_EQ(sj.command, words("id"));
  // sandbox-init takes the words after it as they are, options included.
  EXPECT_EQ(as<commands::SandboxInit>(tree(words("sandbox-init -x --y z"))).args, words("-x --y z"));
  // Even "--" is kept as the first word, and "--help" after it does not bring up help.
  EXPECT_EQ(as<commands::SandboxInit>(tree(words("sandbox-init -- --help"))).args, words("-- --help"));
  EXPECT_TRUE(as<commands::SandboxInit>(tree(words("sandbox-init"))).args.empty());
}

// Each level of the tree has its own --home, and the deepest one given wins. Two on the same level
// are a conflict, which the refusal table covers.
TEST(CommandTree, HomeIsAcceptedAtEveryLevelAndTheInnermostWins) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--home /x ls", "/x"},
      {"ls --home /x", "/x"},
      {"--home /a ls --home /b", "/b"},
      {"github --home /g login", "/g"},
      {"--home /a github --home /b login --home /c", "/c"},
      {"--home /a github login", "/a"},
      {"kill --home /k 3", "/k"},
  };
  // With /a at the top, /b on github and /c on login the result is /c. With only the top one
  // given, /a reaches the nested command.
  for (const auto& [line, want] : cases) {
    Cli c = tree(words(line));
    EXPECT_EQ(c.home, Path(want)) << line;
  }
  EXPECT_FALSE(tree(words("ls")).home);
}

// A command line is parsed against the table of the subcommand it names;
// a word that names one in another place changes nothing.
TEST(CommandTree, EachSubcommandParsesAloneAsInTheWholeTable) {
  const cli::Command whole = build_cli_command(plain_identity());
  // Without this an empty tree would let the loop pass without having checked anything.
  ASSERT_FALSE(whole.subcommands.empty());
  for (const auto& sub : whole.subcommands) {
    EXPECT_TRUE(names_subcommand(sub.name)) << sub.name;
    const cli::Command one = build_cli_command(plain_identity(), sub.name);
    // An ASSERT rather than an EXPECT, because the lines below index the first element.
    ASSERT_EQ(one.subcommands.size(), 1u) << sub.name;
    EXPECT_EQ(one.subcommands[0].name, sub.name);
    // Only the number of arguments is compared with the whole table, not their contents.
    EXPECT_EQ(one.subcommands[0].args.size(), sub.args.size()) << sub.name;
    EXPECT_EQ(one.args.size(), whole.args.size());
  }
  // "help" belongs to the parser and has no table of its own, so a line starting with it goes to
  // the whole tree.
  EXPECT_FALSE(names_subcommand("help"));
  // The first word that names a subcommand is "ls", here the value of --home. The table for ls
  // alone then refuses "attach", the refusal is dropped, and the parse against the whole table
  // gives the right answer.
  Cli c = tree(words("--home ls attach 3"));
  EXPECT_EQ(as<commands::Attach>(c).id, 3u);
  EXPECT_EQ(c.home, Path("ls"));
  c = tree(words("--home attach ls"));
  // Called only for its check that the command is ls.
  as<commands::Ls>(c);
  EXPECT_EQ(c.home, Path("attach"));
  // Help, and a refusal, read as the whole table has them.
  const auto top_help = refusal([] { return parse_plain(words("--home attach --help")); });
  EXPECT_EQ(top_help.kind(), ErrorKind::DisplayHelp);
  // The single table for attach would give help too, but a help that lists just attach. Finding
  // "upgrade" shows that the text came from the whole tree.
  EXPECT_NE(top_help.text().find("upgrade"), std::string::npos) << top_help.text();
  EXPECT_EQ(refusal([] { return parse_plain(words("--home ls nope")); }).kind(), ErrorKind::InvalidSubcommand);
  const auto attach_help = refusal([] { return parse_plain(words("attach --help")); });
  EXPECT_NE(attach_help.text().find("Attach this terminal"), std::string::npos) << attach_help.text();
}

TEST(CommandTree, HelpListsVisibleCommandsOnly) {
  auto help = refusal([] { return parse_plain(words("--help")); }).text();
  size_t listed = 0;
  // Starts at the heading, which the next getline drops. The command lines are then counted up to
  // the first blank line, so a help layout without that blank line would count too many.
  std::istringstream in(help.substr(help.find("Commands:\n")));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line) && !line.empty()) ++listed;
  EXPECT_EQ(listed, 20u) << help;  // nineteen and the parser's own help
  // The two internal commands still parse but must not be advertised.
  EXPECT_EQ(help.find("sandbox-init"), std::string::npos);
  EXPECT_EQ(help.find("sandbox-join"), std::string::npos);
  EXPECT_NE(help.find("Share terminal sessions with a browser over QUIC"), std::string::npos);

  auto start = refusal([] { return parse_plain(words("help start")); }).text();
  // --session-sandbox is accepted by start, as ValuesArriveAsGiven shows, yet it is kept out of
  // the help.
  EXPECT_EQ(start.find("session-sandbox"), std::string::npos);
  for (const char* opt : {"--relay-url <RELAY_URL>", "--serve-web <SERVE_WEB>", "--web-dir <WEB_DIR>",
                          "--expose <DIR>", "--kvm", "--github-policy <FILE>", "--github-policy-module <FILE>"}) {
    EXPECT_NE(start.find(opt), std::string::npos) << opt;
  }
  // Options are listed in the order of their definition, not by name. Sorted by name,
  // --github-policy-module would come first.
  EXPECT_LT(start.find("--relay-url"), start.find("--github-policy-module"));
  EXPECT_NE(start.find("Use a specific relay URL instead of the default QUIC relays"), std::string::npos) << start;
  EXPECT_NE(start.find("--home <HOME>"), std::string::npos);
  // Both ways of asking for a subcommand's help must give the same text.
  EXPECT_EQ(start, refusal([] { return parse_plain(words("start --help")); }).text());

  auto n = refusal([] { return parse_plain(words("new --help")); }).text();
  EXPECT_NE(n.find("[default: 120]"), std::string::npos);
  EXPECT_NE(n.find("[default: 36]"), std::string::npos);
  auto t = refusal([] { return parse_plain(words("ticket --help")); }).text();
  EXPECT_NE(t.find("How long the ticket stays valid (e.g. 10m, 2h, 90s) [default: 10m]"), std::string::npos);

  // Help is not one of the kinds that fall back, so a lone --help shows the launcher the tree's
  // help. Searching backwards from position 0 can match only at the start, so this tests for a
  // prefix.
  auto launcher = refusal([] { return parse_launcher(words("--help")); }).text();
  EXPECT_EQ(launcher.rfind("Terminal sessions in sandboxes, shared with a browser. With no subcommand: run an agent "
                           "(or a shell) in a sandbox with this directory as /workspace; flags: `dunecell --bash "
                           "--help` shows them.\n",
                           0),
            0u);
}

// run_program prints a lone --version itself before a parser exists. This covers the parser's own
// answer, which has to read the same.
TEST(CommandTree, VersionIsTheTopLevelsOnly) {
  auto v = refusal([] { return parse_launcher(words("--version")); });
  EXPECT_EQ(v.exit_code(), 0);
  // Only the beginning is compared. What follows the opening parenthesis is left open.
  EXPECT_EQ(v.text().rfind("dunecell 0.0.1 (", 0), 0u) << v.text();
}

// Shows from the launcher's side which refusals of the tree lead to a second parse and which are
// final.
TEST(Fallback, OnlyTheFourKindsReachTheBareGrammar) {
  // Lines the tree refuses as not being subcommand lines: the bare grammar decides.
  EXPECT_TRUE(bare({}).agent_args.empty());
  // The tree has no --claude at its top level and refuses it as an unknown argument, which is one
  // of the kinds that fall back.
  EXPECT_TRUE(bare(words("--claude")).claude);
  EXPECT_EQ(bare(words("--home /x")).home, Path("/x"));
  // The bare grammar takes no positional words before "--", so it stops at the first one. For
  // "kill 3 --force" the error therefore names 'kill', although the tree had objected to
  // '--force'.
  for (const char* line : {"foo", "ls --bogus", "github", "sandbox", "start --version", "kill 3 --force", "lss"}) {
    auto e = refusal([&] { return parse_launcher(words(line)); });
    EXPECT_EQ(e.kind(), ErrorKind::UnknownArgument) << line;
    EXPECT_EQ(e.message(), "unexpected argument '" + words(line)[0] + "' found") << line;
    // This usage fragment belongs to the bare grammar, so it tells which of the two wrote the
    // error.
    EXPECT_NE(e.text().find("[-- <AGENT_ARGS>...]"), std::string::npos) << e.text();
  }
  // Other refusals stay the tree's.
  const std::vector<std::pair<std::string, ErrorKind>> tree_refusals = {
      {"kill", ErrorKind::MissingRequiredArgument},
      {"kill 0x10", ErrorKind::ValueValidation},
      {"new --cols 65536", ErrorKind::ValueValidation},
      {"--home /a --home /b ls", ErrorKind::ArgumentConflict},
      {"run --claude --codex", ErrorKind::ArgumentConflict},
      {"--help", ErrorKind::DisplayHelp},
  };
  // These lines did name a subcommand or ask for help, so a second reading would only hide the
  // useful message.
  for (const auto& [line, kind] : tree_refusals) {
    auto e = refusal([&] { return parse_launcher(words(line)); });
    EXPECT_EQ(e.kind(), kind) << line;
    EXPECT_EQ(e.text().find("AGENT_ARGS"), std::string::npos) << line;
  }
  // The usage shown is that of kill itself, with the argument it lacks.
  EXPECT_NE(refusal([] { return parse_launcher(words("kill")); }).text().find("<ID>"), std::string::npos);
}

// Tries the 25 ordered pairs of the five flags, so a conflict declared in one direction only would
// show.
TEST(BareGrammar, AgentFlagsExcludeOneAnother) {
  const char* agents[] = {"--bash", "--claude", "--codex", "--gemini", "--opencode"};
  for (const char* a : agents) {
    for (const char* b : agents) {
      auto e = refusal([&] { return parse_launcher({a, b}); });
      EXPECT_EQ(e.kind(), ErrorKind::ArgumentConflict) << a << " " << b;
      // The same flag twice is the same kind of error but must be worded as a repetition.
      if (std::string(a) == b) {
        EXPECT_NE(e.message().find("multiple times"), std::string::npos);
      }
    }
  }
}

TEST(BareGrammar, ValuesArriveAsGiven) {
  auto b = bare(words("--claude -- --resume -p x"));
  EXPECT_TRUE(b.claude);
  // After "--" the bare grammar parses nothing more, so "-p x" reaches the agent even though it
  // looks like an option.
  EXPECT_EQ(b.agent_args, words("--resume -p x"));
  // A trailing "--" with nothing behind it is accepted and leaves the list empty.
  EXPECT_TRUE(bare(words("--bash --")).agent_args.empty());
  EXPECT_EQ(bare(words("-w ../proj")).workdir, Path("../proj"));
  EXPECT_EQ(bare(words("-w../proj")).workdir, Path("../proj"));
  EXPECT_EQ(bare(words("--workdir=../proj")).workdir, Path("../proj"));
  auto g = bare(words("--github-profile a --github-profile b --profile p --preserve --kvm --dangerous-github-auth"));
  EXPECT_EQ(g.github_profile, words("a b"));
  EXPECT_EQ(g.profile, "p");
  EXPECT_TRUE(g.preserve && g.kvm && g.dangerous_github_auth);
  EXPECT_TRUE(bare(words("--no-github-auth")).no_github_auth);

  // --bash is unknown to the tree, which moves the whole line to the bare grammar, so this help is
  // the bare one and not the tree's.
  auto help = refusal([] { return parse_launcher(words("--bash --help")); });
  EXPECT_EQ(help.exit_code(), 0);
  EXPECT_NE(help.text().find("Workspace directory (default: the current one)"), std::string::npos);
  // The flag is accepted two checks above but hidden from the help.
  EXPECT_EQ(help.text().find("no-github-auth"), std::string::npos);
  EXPECT_EQ(refusal([] { return parse_launcher(words("--bash --version")); }).kind(), ErrorKind::DisplayVersion);
}

// The last component of the program path sets the default agent, and a flag on the command line
// overrides it. An empty result means that no agent is run.
TEST(BareGrammar, TheProgramNameChoosesTheDefaultAgent) {
  // The same identity is used for the parse and for choosing the agent, as in run_program, so the
  // name and the flags are weighed together.
  auto agent = [](const char* program, const V& args) {
    auto id = identity_from_program_path(program);
    return bare_agent(std::get<Bare>(parse_command_line(id, with_program(program, args))), id);
  };
  EXPECT_EQ(agent("dunecell", {}), std::nullopt);
  EXPECT_EQ(agent("/usr/local/bin/claudecell", {}), "claude");
  // --bash must be able to cancel the agent that the name implies, not merely add a flag.
  EXPECT_EQ(agent("claudecell", words("--bash")), std::nullopt);
  EXPECT_EQ(agent("claudecell", words("--codex")), "codex");
  EXPECT_EQ(agent("dunecell", words("--gemini")), "gemini");
  // Arguments for the agent do not count as a choice of agent, so the name still decides.
  EXPECT_EQ(agent("opencodecell", words("-- x")), "opencode");
}

// The plain identity has no bare grammar to turn to, so the tree's own error and usage line reach
// the user.
TEST(PlainIdentity, RefusesInsteadOfFallingBack) {
  EXPECT_EQ(refusal([] { return parse_plain({}); }).exit_code(), 2);
  auto e = refusal([] { return parse_plain(words("foo")); });
  EXPECT_EQ(e.kind(), ErrorKind::InvalidSubcommand);
  EXPECT_NE(e.text().find("Usage: ferrowlight [OPTIONS] <COMMAND>"), std::string::npos) << e.text();
}

}  // namespace
}  // namespace zezozuzizovu

namespace zezozuzizovu {
namespace {

// The byte 0xff can never occur in UTF-8. As a title it is refused, but a file name on Linux may
// hold it, so the path must come through unchanged.
TEST(CommandTree, TextMustBeUtf8AndPathsAreKeptByteForByte) {
  auto e = refusal([] { return parse_plain({"rename", "3", "\xff"}); });
  EXPECT_EQ(e.kind(), ErrorKind::InvalidUtf8);
  EXPECT_EQ(tree({"--home", "/tmp/\xff", "ls"}).home, Path("/tmp/\xff"));
  auto usage = refusal([] { return parse_plain(words("kill")); }).text();
  EXPECT_NE(usage.find("Usage: ferrowlight kill [OPTIONS] <ID>"), std::string::npos) << usage;
}

// Converting the matches must fail loudly when the grammar and the conversion disagree, rather
// than read the missing flag as false.
TEST(Conversion, ADefinitionWithoutAFieldIsRefusedNamingIt) {
  cli::Command cmd = build_bare_command(identity_from_program_path("dunecell"));
  // Removes one definition from an otherwise complete grammar. The parse itself still succeeds, so
  // the error can come only from the conversion.
  std::erase_if(cmd.args, [](const cli::Arg& a) { return a.id == "no_github_auth"; });
  auto m = cli::parse(cmd, {"dunecell"});
  try {
    bare_from_matches(m);
    ADD_FAILURE() << "converted without the flag";
  } catch (const cli::ParseError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::MissingRequiredArgument);
    // The message carries the argument's id with underscores, not the flag as typed. In
    // parse_command_line this error would be turned into a base::Error, as a fault of the program
    // and not of the user.
    EXPECT_EQ(e.message(), "the following required argument was not provided: no_github_auth");
  }
}

}  // namespace
}  // namespace zezozuzizovu
