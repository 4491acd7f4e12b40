// The command interpreter over a real connection: refusals, options,
// formats, window commands, typed keys and captures, against real sessions.
#include <sys/stat.h>

#include <filesystem>
#include <algorithm>
#include <fstream>

#include "cc/test_util.hpp"
#include "daemon/byte_stream.hpp"
#include "daemon/context.hpp"
#include "proto/access_level.hpp"
#include "proto/records.hpp"

namespace zezozuzizovu {
namespace {

using testing::CcRig;
using testing::Clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Lines = std::vector<std::string>;

// One command with the reply lines it should give; an empty body with failed left out means a
// plain success.
struct Case {
  std::string command;
  Lines body;
  bool failed = false;
};

// Runs the cases in order over one connection, so a later case can rely on what an earlier one
// set. The checks do not stop at a mismatch, and each names its command.
void run_cases(CcRig& rig, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto [body, failed] = rig.run(c.command);
    EXPECT_EQ(failed, c.failed) << c.command;
    EXPECT_EQ(body, c.body) << c.command;
  }
}

// No session exists, so there is no current window. That is what brings out "no target" and "no
// current window", while commands that ignore a missing target still succeed.
TEST(CcCommands, RefusalsAndAnswersWithoutWindows) {
  CcRig rig;
  rig.connect();
  rig.greeting();
  // The order matters at the end: rename-session takes its last word, "name", and the format after
  // it reads that back with a window count of 0.
  run_cases(rig, {
                     {"movew", {"movew: not supported by ferrowlight"}, true},
                     {"select-layout tiled", {"select-layout: not supported by ferrowlight"}, true},
                     {"attach", {"attach: ferrowlight serves one session"}, true},
                     {"kill-server", {"kill-server: ferrowlight serves one session"}, true},
                     {"splitw -h", {"ferrowlight sessions have a single pane; use new-window"}, true},
                     {"setb x", {"no buffers"}, true},
                     {"nosuch -x", {"unknown command: nosuch"}, true},
                     {"kill-window -t @9", {"can't find window: Window(9)"}, true},
                     {"kill-window -t main", {"can't find window: Other(\"main\")"}, true},
                     {"kill-window", {"no current window"}, true},
                     {"rename-window x", {"can't find window"}, true},
                     {"send-keys x", {"no target"}, true},
                     {"capture-pane -p -t %9", {"can't find pane: %9"}, true},
                     {"capture-pane -q -p -t %9", {}},
                     {"refresh-client -f pause-after=1 -B x:y", {"subscriptions are not supported"}, true},
                     {"has-session -t nosuch", {}},
                     {"select-pane -t %4", {}},
                     {"select-window -t @4", {}},
                     {"resize-window -x 80", {}},
                     {"display-message", {}},
                     {"list-windows -t @3", {}},
                     {"list-sessions", {"testhost: 0 windows"}},
                     {"list-clients", {"ferrowlight: $0"}},
                     {"rename-session -t x new name", {}},
                     {"display-message -p '#{session_name}|#{session_windows}'", {"name|0"}},
                 });
}

// Fixed options answer from a table, while names starting with @ belong to the client and can be
// set for the client or for one pane.
TEST(CcCommands, OptionsFixedTableAndPerClientUserOptions) {
  CcRig rig;
  const uint64_t a = rig.new_session();
  rig.connect();
  rig.greeting();
  const std::string p = fmt::format("%{}", a);
  // Setting @x on pane %3 must leave the client's own @x at "hello", and `setw -p` without a
  // target must land on the current pane. An unset @x still prints its name with an empty value,
  // whereas @missing, never set, prints nothing. Setting status succeeds but the fixed "off"
  // stays.
  run_cases(rig, {
                     {"show-options -g default-terminal", {"default-terminal xterm-256color"}},
                     {"show -gv default-terminal", {"xterm-256color"}},
                     {"show-options -gv status-left", {}},
                     {"showw -v message-style", {"fg=black,bg=yellow"}},
                     {"show-options no-such", {"unknown option: no-such"}, true},
                     {"show-options -q no-such", {}},
                     {"show-options @missing", {}},
                     {"show-options", {}},
                     {"set-option @x hello", {}},
                     {"show-options -v @x", {"hello"}},
                     {"set-option -p -t %3 @x hi", {}},
                     {"show-options -p -t %3 -v @x", {"hi"}},
                     {"show-options -v @x", {"hello"}},
                     {"setw -p @y current", {}},
                     {"show-options -p -t " + p + " -v @y", {"current"}},
                     {"set-option -u @x", {}},
                     {"show-options @x", {"@x "}},
                     {"set status on", {}},
                     {"show-options -v status", {"off"}},
                 });
  // Another client does not see this one's options.
  CcRig other;
  other.connect();
  other.greeting();
  // @y was set over the first connection; here it must be as unknown as any option never set.
  EXPECT_EQ(other.ok("show-options -v @y"), Lines{});
}

// Runs without a window, so variables that need one come out empty while those with a fixed answer
// still have it.
TEST(CcCommands, FormatEdgeCases) {
  CcRig rig;
  rig.connect();
  rig.greeting();
  // Single quotes carry the format to the interpreter as one word, spaces and commas included. An
  // empty body and an empty first line both come back as "".
  const auto shown = [&](const std::string& format) {
    auto body = rig.ok("display-message -p '" + format + "'");
    return body.empty() ? std::string() : body.front();
  };
  // A doubled # stands for itself and an unclosed brace stays as typed. A condition is false when
  // empty or "0", which is why a count of no windows picks "none". The row of five variables reads
  // 1, 1, 1, 0, 0 and so gives "11100".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"#{window_id}", ""},
      {"#{pane_title}", ""},
      {"#{cursor_x}", ""},
      {"##{x}", "#{x}"},
      {"#{abc", "#{abc"},
      {"a#{}b", "ab"},
      {"#{?window_active, (active),}", " (active)"},
      {"#{?,a,b}", "b"},
      {"#{?pane_active,yes}", "yes"},
      {"#{?#{session_windows},some,none}", "none"},
      {"#{default-terminal}|#{T:default-terminal}", "xterm-256color|xterm-256color"},
      {"#{E:status-interval}", "15"},
      {"#{no-such-option}#{T:nothing}#{E:nothing}#{no_such_variable}", ""},
      {"#{session_id} #{version} #{client_name} #{socket_path}", "$0 3.4 ferrowlight /tmp/ferrowlight"},
      {"#{window_panes}#{pane_active}#{client_control_mode}#{pane_index}#{window_zoomed_flag}", "11100"},
      {"#{history_limit} #{pane_tty}", "20000 /dev/pts/0"},
      {"#{pid}", std::to_string(::getpid())},
  };
  for (const auto& [format, want] : cases) EXPECT_EQ(shown(format), want) << format;
}

// One long run over two sessions, in which each step starts from the current window and sizes the
// one before left behind.
TEST(CcCommands, WindowCommandsListSelectRenameResizeKill) {
  CcRig rig;
  const uint64_t a = rig.new_session();
  const uint64_t b = rig.new_session({"/usr/bin/env", "cat", "notes.txt"});
  rig.connect();
  rig.greeting();
  // Window and pane share the session's id and differ only in the sign before it, as a window has
  // a single pane.
  const auto W = [](uint64_t id) { return fmt::format("@{}", id); };
  const auto P = [](uint64_t id) { return fmt::format("%{}", id); };
  // After b is selected it carries the star and answers formats that have no target, hence "env".
  // Selecting @999 must leave b current. `-a` and `-s` list both panes in spite of the `-t`.
  run_cases(rig, {
                     {"lsp -t " + P(a), {fmt::format("0: [80x24] %{} (active)", a)}},
                     {"list-panes -a -t " + P(a) + " -F '#{pane_id}'", {P(a), P(b)}},
                     {"list-panes -s -t " + W(a) + " -F '#{pane_id}'", {P(a), P(b)}},
                     {"list-windows -t " + W(b) + " -F '#{window_id}'", {W(b)}},
                     {"list-sessions", {"testhost: 2 windows"}},
                     {"select-window -t " + W(b), {}},
                     {"list-windows -F '#{window_id}#{window_flags}|#{window_active}'", {W(a) + "|0", W(b) + "*|1"}},
                     {"display-message -t " + W(a) + " -p '#{pane_current_command} #{pane_dead}'", {"cat 0"}},
                     {"display-message -p '#{pane_current_command}'", {"env"}},
                     {"select-window -t @999", {}},
                     {"display-message -p '#{window_index}'", {std::to_string(b)}},
                 });
  // A format on the pane's terminal state fetches it from the session.
  auto state = rig.ok(fmt::format("display-message -t %{} -p '#{{cursor_x}},#{{cursor_y}} #{{alternate_on}} "
                                  "#{{wrap_flag}} #{{scroll_region_lower}}'",
                                  a));
  // In a fresh 24-row terminal the cursor is at 0,0, the alternate screen is off, wrapping is on
  // and the scroll region ends at row 23, counted from zero.
  EXPECT_EQ(state, Lines{"0,0 0 1 23"});
  // Without a target the state is fetched from both sessions in turn; "01" is insert mode off and
  // cursor visible.
  EXPECT_EQ(rig.ok(fmt::format("list-panes -F '#{{pane_id}} #{{insert_flag}}#{{cursor_flag}}'")),
            (Lines{P(a) + " 01", P(b) + " 01"}));

  // The title a\b: the window name doubles its backslash, the pane title not.
  EXPECT_EQ(rig.ok(fmt::format("rename-window -t {} \"a\\\\b\"", W(a))), Lines{});
  // Eight backslashes in the source are four in the pattern, which match two in the notice.
  // Waiting for it matters: the rename reply can arrive before the session has taken the title.
  rig.until(fmt::format("^%window-renamed @{} a\\\\\\\\b$", a));
  EXPECT_EQ(rig.ok(fmt::format("display-message -t {} -p '#{{window_name}}|#{{pane_title}}'", W(a))),
            Lines{"a\\\\b|a\\b"});

  // The session takes sizes from its controller: type first.
  EXPECT_EQ(rig.ok(fmt::format("send-keys -t {} -l x", P(a))), Lines{});
  EXPECT_EQ(rig.ok(fmt::format("resize-window -t {} -x 100 -y 30", W(a))), Lines{});
  // Replies do not show a resize, so each one is awaited by its layout notice, which carries the
  // size and the pane's id after four hex digits.
  rig.until(fmt::format("^%layout-change @{} [0-9a-f]{{4}},100x30,0,0,{} ", a, a));
  EXPECT_EQ(rig.ok("refresh-client -C " + W(a) + ":90x20"), Lines{});
  rig.until(fmt::format("^%layout-change @{} [0-9a-f]{{4}},90x20,0,0,{} ", a, a));
  // One number is left of "90x", so nothing is resized and the command still succeeds.
  EXPECT_EQ(rig.ok("refresh-client -C 90x"), Lines{});
  // A comma separates as well as an x. No window is named and b is the current one, yet a must
  // change too.
  EXPECT_EQ(rig.ok("refresh-client -C 70,21"), Lines{});
  rig.until(fmt::format("^%layout-change @{} [0-9a-f]{{4}},70x21,0,0,{} ", a, a));
  EXPECT_EQ(rig.ok(fmt::format("list-windows -t {} -F '#{{window_width}}x#{{window_height}}'", W(a))), Lines{"70x21"});

  // Kills the current window. Once its close is announced, the star has to move to the window that
  // is left.
  EXPECT_EQ(rig.ok("kill-window -t " + W(b)), Lines{});
  rig.until(fmt::format("^%window-close @{}$", b));
  EXPECT_EQ(rig.ok("list-windows -F '#{window_id}#{window_flags}'"), Lines{W(a) + "*"});
  // No target, so this kills the current window, the last one. Only after its close notice does
  // "no current window" hold.
  EXPECT_EQ(rig.ok("killp"), Lines{});
  rig.until(fmt::format("^%window-close @{}$", a));
  EXPECT_EQ(rig.fails("kill-window"), "no current window");
}

// Covers both ends of new_window: the reply and the single window notice on success, and the
// folders it refuses.
TEST(CcCommands, NewWindowAddsOneWindowAndRefusesTheStateDirectory) {
  CcRig rig;
  // The process id keeps runs side by side apart; leftovers of an earlier run are removed first.
  const fs::path home = fs::temp_directory_path() / fmt::format("cc-home-{}", ::getpid());
  fs::remove_all(home);
  fs::create_directories(home / "sandbox" / "work" / "3");
  // Has to be set before the new-window commands, since the folder check compares against this
  // path.
  rig.context().home = home;
  rig.connect();
  rig.greeting();
  // Sent by hand, because the notices that arrive around the reply are what the test counts. The
  // whole command line is one quoted word, which new_window has to split.
  rig.send("new-window -P -F '#{window_id}' 'sh -c \"echo $PWD; exec cat\"'\n");
  auto seen = rig.until("^%(end|error) \\d+ 2 1$");
  ASSERT_TRUE(seen.back().starts_with("%end")) << seen[seen.size() - 2];
  // The line before the closing guard is the last line of the reply's body, here the window's id.
  const std::string wid = seen[seen.size() - 2];
  EXPECT_TRUE(std::regex_match(wid, std::regex("@[0-9]+"))) << wid;
  const std::string id = wid.substr(1);
  rig.send("display-message -p '#{window_id} #{session_windows}'\n");
  for (auto& l : rig.until("^%end \\d+ 3 1$")) seen.push_back(l);
  // The two commands sent by hand had the numbers 2 and 3, so the next one is expected as 4.
  rig.numbered(4);
  // Exactly one %window-add: the command's and the Created event's meet.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "%window-add " + wid), 1);
  EXPECT_EQ(seen[seen.size() - 2], wid + " 1");
  // The default format shows the session and the window's index, which is the next id after the
  // first window's.
  EXPECT_EQ(rig.ok("new-window -P"), Lines{"testhost:" + std::to_string(std::stoull(id) + 1)});
  EXPECT_EQ(rig.ok("new-window -c '#{pane_current_path}'"), Lines{});
  // The one folder below the home that is allowed, although its parent is refused further down.
  EXPECT_EQ(rig.ok("new-window -c " + (home / "sandbox/work/3").string() + " -P -F '#{window_id}'").size(), 1u);
  // The same places in several spellings, so a plain text comparison would not pass. The path
  // through work/3 climbs three levels back and ends at home/identity.key; "sub" was never created
  // and has to be refused all the same.
  const std::vector<std::string> refused = {"/", "/.", home.string(), home.string() + "/", (home / "sub").string(),
                                            (home / "sandbox/work").string(),
                                            (home / "sandbox/work/3/../../../identity.key").string()};
  for (const auto& dir : refused) {
    // The message must quote the folder as the client wrote it, not a tidied form.
    const std::string msg = rig.fails("new-window -c '" + dir + "'");
    EXPECT_TRUE(msg.starts_with("spawn failed: workspace " + dir + " is refused: ")) << dir << ": " << msg;
  }
  // Four starts succeeded above; a refused folder must not have left a window behind.
  EXPECT_EQ(rig.ok("list-sessions"), Lines{"testhost: 4 windows"});
  fs::remove_all(home);
}

// Several targets do not exist, so getting "read-only client" and not a target error shows that
// the refusal comes first. Options are still allowed because they belong to the client alone.
TEST(CcCommands, ReadOnlyClientIsRefusedChangesButAnswered) {
  CcRig rig;
  const uint64_t a = rig.new_session();
  rig.connect(AccessLevel::ReadOnly);
  rig.greeting();
  run_cases(rig, {
                     {"send-keys -t %99 x", {"read-only client"}, true},
                     {"new-window", {"read-only client"}, true},
                     {"rename-window -t @99 x", {"read-only client"}, true},
                     {"kill-window -t main", {"read-only client"}, true},
                     {"unlinkw", {"read-only client"}, true},
                     {"display-message -p '#{pane_id}'", {fmt::format("%{}", a)}},
                     {"list-windows -F '#{window_id}'", {fmt::format("@{}", a)}},
                     {"set-option @mine 1", {}},
                     {"show-options -v @mine", {"1"}},
                 });
}

TEST(CcCommands, ReadOnlyClientIsRefusedEveryNameOfEveryChange) {
  CcRig rig;
  const uint64_t a = rig.new_session();
  rig.connect(AccessLevel::ReadOnly);
  rig.greeting();
  // Aimed at a real pane: a change that got through would show.
  const std::string target = fmt::format(" -t %{} x", a);
  // These are the names and aliases of the table rows marked Refused. The list is kept by hand, so
  // a new alias of such a command has to be added here as well.
  for (const char* name : {"send-keys", "send", "new-window", "neww", "rename-window", "renamew", "kill-window",
                           "killw", "kill-pane", "killp", "unlink-window", "unlinkw"})
    EXPECT_EQ(rig.fails(name + target), "read-only client") << name;
  // Everything else answers as it does for anyone.
  for (const char* command : {"ls", "lsw", "lsp", "lsc", "display -p x", "capturep -p", "selectw", "rename x",
                              "resizew -x 80 -y 24", "refresh -C 80x24", "show -gv default-terminal", "set @mine 1",
                              "has", "selectp", "setb x", "new", "movew", "splitw", "nosuch"}) {
    // Some of these fail for reasons of their own, so only the text of the refusal is ruled out,
    // not failure.
    auto [body, failed] = rig.run(command);
    EXPECT_NE(body, Lines{"read-only client"}) << command;
  }
  EXPECT_EQ(rig.ok("list-windows -F '#{window_id}'"), Lines{fmt::format("@{}", a)});
}

// A file that does not exist reads as empty, which lets callers poll before it is there.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The session copies its raw input into a file, so the test compares the bytes that arrived and
// not what a screen would show.
TEST(CcCommands, SendKeysKeyFormsReachTheSessionAsBytes) {
  CcRig rig;
  const fs::path out = fs::temp_directory_path() / fmt::format("cc-keys-{}", ::getpid());
  fs::remove(out);
  // Raw mode is needed: otherwise the terminal would turn 0x03 into a signal and a carriage return
  // into a line feed before cat could read them.
  const uint64_t a =
      rig.new_session({"/bin/sh", "-c", fmt::format("stty raw -echo; exec cat > '{}'", out.string())});
  rig.connect();
  rig.greeting();
  // cat has the file open once the terminal is raw.
  for (const auto deadline = Clock::now() + 10s; !fs::exists(out) && Clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  // "C-1" is no control key, 0xd800 is a surrogate and "zz" is no hex: the first two are typed as
  // text, the last is dropped. The literal "\xc3\xa9" "a" is split in two because the a would
  // otherwise be read as part of the hex escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ls Enter", "ls\r"},
      {"-l 'ls Enter'", "ls Enter"},
      {"C-c", "\x03"},
      {"^?", "\x7f"},
      {"C-1", "C-1"},
      {"M-x", "\x1bx"},
      {"-H 1b 5b 41 zz", "\x1b[A"},
      {"0x1b", "\x1b"},
      {"0xd800", "0xd800"},
      {"0xe9 0x61", "\xc3\xa9" "a"},
      {"-N 3 a", "aaa"},
      {"-N 2 b", "bb"},
      {"BTab F5 M-C-a Space BSpace", "\x1b[Z\x1b[15~\x1b\x01 \x7f"},
  };
  // The cases form one stream that is compared at the end, so lost, extra or reordered bytes show
  // up as well.
  std::string want;
  for (const auto& [keys, bytes] : cases) {
    EXPECT_EQ(rig.ok(fmt::format("send-keys -t %{} {}", a, keys)), Lines{}) << keys;
    want += bytes;
  }
  // The replies only say that the input was handed on, so the file is polled until it is long
  // enough. After ten seconds the comparison runs anyway and shows what is missing.
  const auto deadline = Clock::now() + 10s;
  while (read_file(out).size() < want.size() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(read_file(out), want);
  fs::remove(out);
}

TEST(CcCommands, CapturePaneWithAndWithoutAttributes) {
  CcRig rig;
  const uint64_t a = rig.new_session({"/bin/sh", "-c", "printf '\\033[1;31mred\\033[0m plain\\r\\n'; exec cat"});
  rig.connect();
  rig.greeting();
  // Printed before the attach: it is on the screen, not in the output.
  const std::string t = fmt::format(" -t %{}", a);
  Lines plain;
  // The child may not have printed yet when the client attaches, so the capture is repeated until
  // the text appears or ten seconds pass.
  for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    plain = rig.ok("capture-pane -p" + t);
    if (!plain.empty() && plain.front().starts_with("red plain")) break;
  }
  ASSERT_FALSE(plain.empty());
  // The session pads captured rows to the width.
  EXPECT_EQ(plain.front().substr(0, plain.front().find_last_not_of(' ') + 1), "red plain");
  auto attrs = rig.ok("capture-pane -p -e" + t);
  ASSERT_FALSE(attrs.empty());
  // Accepts other parameters around the 31, since the session may write the same colour and weight
  // in its own way.
  EXPECT_TRUE(std::regex_search(attrs.front(), std::regex("\x1b\\[[0-9;]*31[0-9;]*mred"))) << attrs.front();
  EXPECT_EQ(attrs.front().find('\r'), std::string::npos);
  auto escaped = rig.ok("capture-pane -p -C" + t);
  ASSERT_FALSE(escaped.empty());
  // With `-C` the escape byte arrives as the four characters \033, and no real one may be left.
  EXPECT_NE(escaped.front().find("\\033["), std::string::npos) << escaped.front();
  EXPECT_EQ(escaped.front().find('\x1b'), std::string::npos);
  // The range reaches five lines into a history that is still empty, so the first line must be the
  // screen's top row. The extra `-J` must not disturb the command.
  EXPECT_TRUE(rig.ok("capture-pane -p -S -5 -E 3 -J" + t).front().starts_with("red plain "));
}

// The pause is set before the pane exists, so the new pane has to pick it up when it attaches.
TEST(CcCommands, PauseAfterGivesExtendedOutputToPanesAttachedLater) {
  CcRig rig;
  rig.connect();
  rig.greeting();
  EXPECT_EQ(rig.ok("refresh-client -f no-output,pause-after=2"), Lines{});
  // The child waits for a line first, so "hello" is printed only after the attach and comes as
  // output, not as part of the initial screen.
  auto body = rig.ok("new-window -P -F '#{pane_id}' 'sh -c \"read x; echo hello; exec cat\"'");
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(rig.ok("send-keys -t " + body.front() + " Enter"), Lines{});
  auto lines = rig.until("hello");
  EXPECT_TRUE(lines.back().starts_with("%extended-output " + body.front() + " 0 : ")) << lines.back();
}

// The pane is attached before the pause is set, so the switch has to reach output that is already
// running.
TEST(CcCommands, PauseAfterReachesPanesAlreadyAttachedAtOnce) {
  CcRig rig;
  // Two reads hold back the two texts, so each is printed after the setting it is meant to show.
  const uint64_t a = rig.new_session({"/bin/sh", "-c", "read x; echo hello; read x; echo again; exec cat"});
  rig.connect();
  rig.greeting();
  const std::string t = fmt::format(" -t %{}", a);
  EXPECT_EQ(rig.ok("refresh-client -f pause-after=2"), Lines{});
  EXPECT_EQ(rig.ok("send-keys" + t + " Enter"), Lines{});
  auto lines = rig.until("hello");
  // The 0 after the pane is the output's age, a field that plain %output does not have.
  EXPECT_TRUE(lines.back().starts_with(fmt::format("%extended-output %{} 0 : ", a))) << lines.back();
  // And back, as soon as it is cleared.
  EXPECT_EQ(rig.ok("refresh-client -f pause-after=0"), Lines{});
  EXPECT_EQ(rig.ok("send-keys" + t + " Enter"), Lines{});
  lines = rig.until("again");
  EXPECT_TRUE(lines.back().starts_with(fmt::format("%output %{} ", a))) << lines.back();
}

}  // namespace
}  // namespace zezozuzizovu
