/*
 * Joins the tmux control-mode streams of several machines into one. It connects to the machines,
 * greets the local client, then splits each input line into commands and sends each to one machine
 * or to all of them, or refuses it. Ids in the client's words are mapped to the machine that holds
 * them, and ids in the replies are mapped back. Answers and notifications meet in one output
 * queue, which its own task writes out in whole chunks. A machine is known by its index in the
 * backend list, so that list and the pending replies beside it must keep the same order.
 */
#include "cc/merged.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/blocking.hpp"
#include "base/clock.hpp"
#include "base/decimal.hpp"
#include "base/error.hpp"
#include "base/syscall.hpp"
#include "base/text.hpp"
#include "cc/commands.hpp"
#include "cc/merged_ids.hpp"
#include "cc/notify.hpp"
#include "cc/parse.hpp"
#include "core/text.hpp"
#include "cc/merged_ssh.hpp"
#include "screen/paint.hpp"
#include "ssh/machines.hpp"

namespace zezozuzizovu {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view merged_session_name = "ferrowlight";
// Bounds the wait for the last output, so that a client which stopped reading does not delay the
// closing of the machines any longer.
constexpr auto stdout_drain_limit = 2s;

using Chunk = std::string;

// What one client command gets back, from one machine or joined from several. For a failure,
// `lines` holds the error text in place of output; `detach` also ends the input loop once the
// block is queued.
struct Answer {
  bool ok = false;
  std::vector<std::string> lines;
  bool detach = false;
};

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The target before the first ':' of a refresh-client value.
std::optional<TargetKind> value_target(const CommandArgs& args, char32_t letter) {
  // `-C @5:80x24` gives the target @5. `-C 80x24` has no colon and gives nothing, so the caller
  // sends the command to all machines.
  auto v = cc_arg_value(args, letter);
  if (!v) return std::nullopt;
  const size_t colon = v->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return parse_target(std::string_view(*v).substr(0, colon));
}

// Where a command's format word is: the first positional word (when the
// command reads its format there) or the `-F` value; with neither, `-F`
// and the default are added. Each is marked for the reply's ids.
std::vector<std::string> with_marked_format(std::vector<std::string> words, std::string_view value_letters,
                                            bool positional_first, std::optional<std::string_view> fallback) {
  std::optional<std::pair<size_t, size_t>> f_value;  // word, offset in it
  std::optional<size_t> positional;
  bool rest_positional = false;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    // An empty word, a lone `-` and a longer `--word` count as positional, and after a bare `--`
    // so does everything. Only the first positional is remembered, but the scan goes on to find a
    // later `-F`.
    if (rest_positional || w.empty() || w == "-" || w.front() != '-' || (w.size() > 2 && w.starts_with("--"))) {
      if (!positional) positional = i;
      continue;
    }
    if (w == "--") {
      rest_positional = true;
      continue;
    }
    for (size_t pos = 1; pos < w.size(); ++pos) {
      const char c = w[pos];
      // Letters without a value are stepped over, so flags written together, as in `-aF`, still
      // reach the one that takes a value.
      if (value_letters.find(c) == std::string_view::npos) continue;
      // The value is the rest of this word, or the whole next word when the letter ends it. For
      // {"lsw", "-aF", "x"} the F is the last letter of word 1, which gives {2, 0}; `-Fx` as word
      // 1 gives {1, 2}.
      const std::pair<size_t, size_t> at = pos + 1 < w.size() ? std::pair{i, pos + 1} : std::pair{i + 1, size_t{0}};
      // The value's word is skipped, so a value that begins with `-` is not read as flags.
      if (pos + 1 >= w.size()) ++i;
      // A later `-F` replaces an earlier one. A `-F` with nothing after it points past the end and
      // is not recorded.
      if (c == 'F' && at.first < words.size()) f_value = at;
      break;
    }
  }
  const auto mark = [&](size_t i, size_t offset) {
    // What stands before the offset, such as the `-F` of `-Fx`, is kept as it is; the format alone
    // is marked.
    words[i] = words[i].substr(0, offset) + mark_format_ids(std::string_view(words[i]).substr(offset), true);
  };
  if (positional_first && positional) mark(*positional, 0);
  else if (f_value) mark(f_value->first, f_value->second);
  else if (fallback) {
    // Right after the name: a flag at the end that lacks its value must
    // not take the format as its own, so the machine sees the client's
    // words whole (and refuses them as they are).
    const std::vector<std::string> added{"-F", mark_format_ids(*fallback, true)};
    words.insert(words.begin() + 1, added.begin(), added.end());
  }
  return words;
}

// Chooses the machines for a client command and shapes their answers. It keeps references to the
// caller's two vectors, which must outlive it and match index by index. `current_` has no lock, so
// commands are routed one at a time.
class Merge {
 public:
  Merge(std::vector<Backend>& backends, std::vector<std::shared_ptr<PendingReplies>>& pending, MergeTimings timings)
      : backends_(backends), pending_(pending), timings_(timings) {}

  // `words` must hold at least the command name, since front() is read unchecked. The branches are
  // tried in order, and a name that none of them takes goes to the targeted machine, or to machine
  // 0.
  asio::awaitable<Answer> route(const std::vector<std::string>& words) {
    const std::string& name = words.front();
    const std::vector<std::string> rest(words.begin() + 1, words.end());
    if (is_one_of(name, {"ls", "list-sessions"})) {
      // The merge's own session, as the greeting announced it.
      const CommandArgs args = parse_cc_args(rest, "Ft");
      const std::string f = cc_arg_value(args, U'F').value_or(std::string(list_sessions_format));
      // Rebuilt from the name and the format alone, so the client's other words do not reach the
      // machine. Machine 0 answers for the merged session.
      std::vector<std::string> sent{name, std::string("-F"), mark_format_ids(f, true)};
      co_return co_await answer_marked(0, std::move(sent), f);
    }
    if (is_one_of(name, {"lsc", "list-clients"})) {
      BackendReply r = co_await ask(0, words);
      co_return Answer{r.ok, std::move(r.lines)};
    }
    if (is_one_of(name, {"lsw", "list-windows", "lsp", "list-panes"})) {
      const CommandArgs args = parse_cc_args(rest, "Ft");
      const auto [targeted, index] = target_machine(args);
      const bool windows = is_one_of(name, {"lsw", "list-windows"});
      const std::vector<std::string> sent = with_marked_format(rewrite_command_words(words, "Ft"), "Ft", false,
                                                               windows ? list_windows_format : list_panes_format);
      const std::string f = cc_arg_value(args, U'F').value_or(std::string());
      // `-s`, `-a` or no target means more than one machine may have something to list. Without
      // `-F`, `f` is empty, so the default format costs no extra window count.
      if (args.flag(U's') || args.flag(U'a') || !targeted) co_return co_await every_marked(sent, f);
      if (windows) {
        // A window target lists that window alone, as without the merge;
        // tmux would list the whole session holding it.
        std::vector<std::string> one{"display-message", "-p", "-t", *cc_arg_value(args, U't'), "--",
                                     cc_arg_value(args, U'F').value_or(std::string(list_windows_format))};
        // The target is renumbered first, then the word after `--` is found and marked as the
        // format. The `--` makes it positional even when it begins with `-`.
        one = with_marked_format(rewrite_command_words(one, "t"), "tc", true, std::nullopt);
        co_return co_await answer_marked(clamp(index), std::move(one), f);
      }
      co_return co_await answer_marked(clamp(index), sent, f);
    }
    if (is_one_of(name, {"neww", "new-window", "selectw", "select-window"})) {
      const CommandArgs args = parse_cc_args(rest, "tcnFe");
      const auto [targeted, index] = target_machine(args);
      const size_t machine = targeted ? clamp(index) : live_current();
      const bool select = is_one_of(name, {"selectw", "select-window"});
      // A selection moves the current machine before the answer is known, while a new window moves
      // it below only when the machine made one. Later untargeted commands of this kind follow it.
      if (select) current_ = machine;
      std::vector<std::string> sent = rewrite_command_words(words, "tcnFe");
      // Only `new-window` with `-P` has its format marked and its reply renumbered; otherwise the
      // answer passes through as it came.
      const bool printed = !select && args.flag(U'P');
      if (printed) sent = with_marked_format(std::move(sent), "tcnFe", false, new_window_format);
      Answer a;
      if (printed) a = co_await answer_marked(machine, sent, cc_arg_value(args, U'F').value_or(std::string()));
      else a = to_answer(co_await ask(machine, sent));
      if (!select && a.ok) current_ = machine;
      co_return a;
    }
    if (is_one_of(name, {"detach", "detach-client"})) {
      // Asked for: the machines' goodbyes are not news to the user.
      for (auto& p : pending_) p->leaving = true;
      // The answers are not looked at, so a machine that fails or is already gone does not keep
      // the client from detaching.
      for (size_t i = 0; i < backends_.size(); ++i) co_await ask(i, words);
      co_return Answer{true, {}, true};
    }
    if (is_one_of(name, {"refresh", "refresh-client"})) {
      const CommandArgs args = parse_cc_args(rest, "fCABlrt");
      const std::vector<std::string> renumbered = rewrite_command_words(words, "fCABlrt");
      if (cc_arg_value(args, U'B')) co_return Answer{false, {"subscriptions are not supported"}};
      // Merged ids are the machine's index times the stride plus its own id, so integer division
      // gives the machine back: 2 * stride + 5 leads to machine 2.
      if (auto t = value_target(args, U'A'); t && std::holds_alternative<target_kind::Pane>(*t))
        co_return to_answer(co_await ask(clamp(*target_window(*t) / machine_id_stride), renumbered));
      if (auto t = value_target(args, U'C'); t && target_window(*t))
        co_return to_answer(co_await ask(clamp(*target_window(*t) / machine_id_stride), renumbered));
      // Nothing names a single machine here, so each one still there gets the client's own words.
      // Output of a success is dropped; the text of a failure is kept.
      co_return co_await every(words, false);
    }
    // `-s` names a source window or pane where a command takes one.
    const CommandArgs args = parse_cc_args(rest, "tFcxyN");
    const auto [targeted, index] = target_machine(args);
    const size_t machine = targeted ? clamp(index) : 0;
    const std::vector<std::string> renumbered = rewrite_command_words(words, "tFcxyNs");
    if (is_one_of(name, {"display-message", "display"})) {
      const CommandArgs d = parse_cc_args(rest, "tFc");
      // With no text and no `-F` there is no format to mark, and the command takes the plain path
      // below.
      if (!d.positionals.empty() || cc_arg_value(d, U'F')) {
        const std::string f = d.positionals.empty() ? *cc_arg_value(d, U'F') : d.positionals.front();
        co_return co_await answer_marked(machine, with_marked_format(renumbered, "tFc", true, std::nullopt), f);
      }
    }
    co_return to_answer(co_await ask(machine, renumbered));
  }

 private:
  // Keeps an index from a client's id inside the list: with three machines, 7 becomes 2. There
  // must be at least one backend, or size() - 1 would wrap around.
  size_t clamp(uint64_t index) const { return size_t(std::min<uint64_t>(index, backends_.size() - 1)); }
  static Answer to_answer(BackendReply r) { return Answer{r.ok, std::move(r.lines)}; }

  // A machine that left the merged server is not asked.
  asio::awaitable<BackendReply> ask(size_t i, std::vector<std::string> words) {
    if (pending_[i]->gone()) co_return BackendReply{false, {fmt::format("{}: disconnected", backends_[i].label)}};
    co_return co_await backend_request(std::move(words), *backends_[i].writer, *pending_[i], timings_);
  }

  // The current machine, or the first one still there.
  size_t live_current() const {
    if (!pending_[current_]->gone()) return current_;
    for (size_t i = 0; i < pending_.size(); ++i)
      if (!pending_[i]->gone()) return i;
    // With no machine left the old index is returned, and ask() then answers that it is
    // disconnected.
    return current_;
  }

  // One machine's answer joined to the others': a failure's text is its
  // own, never glued to another machine's lines.
  static void join(Answer& all, BackendReply r, bool keep_lines) {
    // The first failure throws away the output gathered so far, and later successes add nothing.
    // Answers ok "a", failed "e", ok "c" end as a failure holding just "e"; a second failure would
    // append its text.
    if (!r.ok && all.ok) all.lines.clear();
    if (!r.ok || all.ok) {
      if (keep_lines || !r.ok) all.lines.insert(all.lines.end(), r.lines.begin(), r.lines.end());
    }
    all.ok = all.ok && r.ok;
  }

  // The merged session's window count, when the format asks for it.
  asio::awaitable<uint64_t> window_count(std::string_view format) {
    // The count takes a request to each machine, so it is made only when the format mentions it.
    if (format.find("session_windows") == std::string_view::npos) co_return 0;
    uint64_t n = 0;
    for (size_t i = 0; i < backends_.size(); ++i) {
      // The constant format yields one line per window, so the number of lines is the number of
      // windows. A machine that fails or is gone adds nothing.
      std::vector<std::string> words{std::string("list-windows"), std::string("-F"), std::string("x")};
      BackendReply r = co_await ask(i, std::move(words));
      if (r.ok) n += r.lines.size();
    }
    co_return n;
  }

  // A reply to a marked format: its ids in machine i's range. A reply with
  // an id past the machine's range is refused rather than shown as
  // another machine's.
  BackendReply renumber_reply(size_t i, BackendReply r, const MergedSession& session) {
    for (auto& line : r.lines) {
      std::optional<IdOutOfRange> bad;
      line = renumber_marked(i, line, &bad, &session);
      // One bad id replaces the whole reply, including the lines already renumbered, with a single
      // failure.
      if (bad) return BackendReply{false, {fmt::format("{}: {}", backends_[i].label, bad->message())}};
    }
    return r;
  }

  asio::awaitable<Answer> answer_marked(size_t i, std::vector<std::string> words, std::string_view format) {
    const MergedSession session{merged_session_name, co_await window_count(format)};
    co_return to_answer(renumber_reply(i, co_await ask(i, std::move(words)), session));
  }

  asio::awaitable<Answer> every_marked(const std::vector<std::string>& words, std::string_view format) {
    const MergedSession session{merged_session_name, co_await window_count(format)};
    Answer all{true, {}};
    for (size_t i = 0; i < backends_.size(); ++i) {
      // A lost machine is passed over so that it does not turn the joined answer into a failure.
      // If all are gone, the result is an empty success.
      if (pending_[i]->gone()) continue;
      join(all, renumber_reply(i, co_await ask(i, words), session), true);
    }
    co_return all;
  }

  // Each machine in index order, one after the other.
  asio::awaitable<Answer> every(const std::vector<std::string>& words, bool keep_lines) {
    Answer all{true, {}};
    for (size_t i = 0; i < backends_.size(); ++i) {
      if (pending_[i]->gone()) continue;
      join(all, co_await ask(i, words), keep_lines);
    }
    co_return all;
  }

  std::vector<Backend>& backends_;
  std::vector<std::shared_ptr<PendingReplies>>& pending_;
  MergeTimings timings_;
  // The machine for `new-window` and `select-window` without a target.
  size_t current_ = 0;
};

// Whole chunks, so an answer block is never cut by notification lines; what
// waits is written together.
asio::awaitable<void> merged_stdout_task(MergeReceiver<Chunk> chunks, int out_fd,
                                         base::OneshotSender<bool> finished) {
  for (;;) {
    std::optional<Chunk> chunk = co_await chunks.recv();
    if (!chunk) break;
    while (auto more = chunks.try_recv()) *chunk += *more;
    auto write = [fd = out_fd, data = std::move(*chunk)]() -> bool {
      size_t done = 0;
      while (done < data.size()) {
        // A write may take only part of the data. If it takes 4 of 10 bytes, the next one starts
        // at offset 4 with 6 left.
        const ssize_t w = base::retry_eintr([&] { return ::write(fd, data.data() + done, data.size() - done); });
        if (w <= 0) return false;
        done += size_t(w);
      }
      return true;
    };
    if (!co_await base::run_blocking<bool>(std::move(write))) break;
  }
  // Reached after a failed write as well as after the queue closed, so the wait in run_merged ends
  // in both cases.
  finished.send(true);
}

// Passes notifications to the output queue one line at a time, waiting for room so they cannot
// pile up there. It holds its own sender, so the output queue stays open until this task ends.
asio::awaitable<void> merge_relay_task(MergeReceiver<std::string> notifications, MergeSender<Chunk> out) {
  for (;;) {
    std::optional<std::string> line = co_await notifications.recv();
    if (!line) co_return;
    *line += '\n';
    if (!co_await out.room()) co_return;
    if (!out.send(std::move(*line))) co_return;
  }
}

// For time 100, number 2 and the line "x" the block is `%begin 100 2 1`, `x`, `%end 100 2 1`. Both
// guard lines must carry the same time and number, since the client pairs them by these.
std::string answer_block(uint64_t t, uint64_t n, const Answer& a) {
  std::string s = fmt::format("%begin {} {} 1\n", t, n);
  if (!a.ok) {
    // A failure is one clean line, as without the merge: its text can
    // quote the client's words.
    std::string text;
    for (size_t i = 0; i < a.lines.size(); ++i) text += (i ? "\n" : "") + a.lines[i];
    if (!a.lines.empty()) s += clean_value(text) + '\n';
  }
  for (const auto& line : a.ok ? a.lines : std::vector<std::string>{}) {
    s += line;
    s += '\n';
  }
  s += fmt::format("{} {} {} 1\n", a.ok ? "%end" : "%error", t, n);
  // The exit line comes after the closing guard, so it is read as a notification and not as part
  // of the answer.
  if (a.detach) s += notify_exit("detached") + '\n';
  return s;
}

// Removes ETX; the line as lossy UTF-8.
std::string input_line(const std::vector<uint8_t>& buf, size_t len) {
  std::string line = lossy_utf8(std::span<const uint8_t>(buf.data(), len));
  std::erase(line, '\x03');
  return line;
}

}  // namespace

// The host "box" matches a machine named "box" or "box.ferrowlight", but the host
// "box.ferrowlight" does not match "box". An empty list matches nothing, so callers that take it
// to mean all machines test for that first.
bool machine_name_matches(const std::vector<std::string>& hosts, std::string_view name) {
  for (const auto& h : hosts)
    if (name == h || name == h + ".ferrowlight") return true;
  return false;
}

asio::awaitable<void> run_merged(std::vector<Backend> backends, int in_fd, int out_fd, MergeTimings timings,
                                 std::function<asio::awaitable<void>()> close_transport) {
  auto ex = co_await asio::this_coro::executor;
  // Done before raw mode is set, so a greeting that times out throws while the terminal is still
  // as it was.
  for (auto& b : backends) co_await await_backend_greeting(b, timings);

  RawModeGuard raw(in_fd);
  auto [out_tx, out_rx] = merge_queue<Chunk>();
  auto [finished_tx, finished_rx] = base::oneshot<bool>();
  asio::co_spawn(ex, merged_stdout_task(std::move(out_rx), out_fd, std::move(finished_tx)), asio::detached);
  const uint64_t t0 = base::unix_seconds();
  // Opens the device control string that marks control mode and closes block number 1 at once; the
  // client's own commands are therefore counted from 2.
  out_tx.send(fmt::format("\x1bP1000p%begin {0} 1 0\n%end {0} 1 0\n%session-changed $0 {1}\n", t0,
                          merged_session_name));

  std::vector<std::shared_ptr<PendingReplies>> pending;
  // Outlives the relay task it stops.
  asio::cancellation_signal stop_relay;
  {
    auto [note_tx, note_rx] = merge_queue<std::string>();
    for (size_t i = 0; i < backends.size(); ++i) {
      pending.push_back(std::make_shared<PendingReplies>());
      // The line tasks must be running before the first request below, because they are what hands
      // a machine's answer to the one waiting for it.
      asio::co_spawn(ex, backend_line_task(backends[i].label, backends[i].lines, pending.back(), note_tx, i),
                     asio::detached);
    }
    // No sender stays here: the queue closes once every line task ended.
    note_tx.reset();
    asio::co_spawn(ex, merge_relay_task(std::move(note_rx), out_tx),
                   asio::bind_cancellation_slot(stop_relay.slot(), asio::detached));

    // Each machine's windows, so that a machine that goes closes them.
    for (size_t i = 0; i < backends.size(); ++i) {
      std::vector<std::string> words{"list-windows", "-F", "#{window_id}"};
      const BackendReply listed = co_await backend_request(std::move(words), *backends[i].writer, *pending[i], timings);
      // "@12" adds window 12. Other lines, such as the text of a failed listing, are passed over.
      for (const auto& l : listed.lines)
        if (auto id = l.starts_with('@') ? parse_decimal(std::string_view(l).substr(1)) : std::nullopt)
          pending[i]->window_added(*id);
    }
    Merge merge(backends, pending, timings);
    uint64_t counter = 2;
    std::vector<uint8_t> buf;
    bool ending = false;
    while (!ending) {
      // The read blocks, so it goes through run_blocking and notifications keep flowing while the
      // client is idle. It owns its buffer and shares nothing with the loop.
      auto read = [fd = in_fd]() -> std::vector<uint8_t> {
        std::vector<uint8_t> chunk(merged_stdin_read_bytes);
        const ssize_t r = base::retry_eintr([&] { return ::read(fd, chunk.data(), chunk.size()); });
        if (r < 0) throw base::os_error("reading standard input");
        chunk.resize(size_t(r));
        return chunk;
      };
      std::vector<uint8_t> got = co_await base::run_blocking<std::vector<uint8_t>>(std::move(read));
      if (got.empty()) break;
      buf.insert(buf.end(), got.begin(), got.end());
      for (;;) {
        auto it = std::find_if(buf.begin(), buf.end(), [](uint8_t c) { return c == '\n' || c == '\r'; });
        if (it == buf.end()) break;
        const std::string line = input_line(buf, size_t(it - buf.begin()));
        buf.erase(buf.begin(), it + 1);
        // A blank line ends the run without an answer block, as it does in tmux control mode.
        if (base::trim_white_space(line).empty()) {
          ending = true;
          break;
        }
        const auto commands = split_command_line(line);
        for (const auto& command : commands) {
          const uint64_t t = base::unix_seconds();
          // Each command uses up a number, refused ones too: two commands on the first line get 2
          // and 3. The next is routed only after this one was answered, so blocks leave in order.
          const uint64_t n = counter++;
          Answer a = co_await merge.route(command);
          out_tx.send(answer_block(t, n, a));
          if (a.detach) {
            ending = true;
            break;
          }
        }
        if (ending) break;
      }
    }
    // Ends the device control string that the greeting opened.
    out_tx.send("\x1b\\");
    out_tx.reset();
    // The relay still holds a sender of the output queue. Stopping it lets the queue close, which
    // is what ends the stdout task and starts the drain below to finish.
    stop_relay.emit(asio::cancellation_type::terminal);
  }
  {
    asio::steady_timer limit(ex);
    limit.expires_after(stdout_drain_limit);
    auto drained = finished_rx.recv();
    co_await (std::move(drained) || limit.async_wait(asio::use_awaitable));
  }
  if (close_transport) co_await close_transport();
  raw.restore();
}

asio::awaitable<void> cc_merge_main(std::vector<std::string> hosts, std::optional<fs::path> config) {
  std::vector<fs::path> files = config ? std::vector<fs::path>{*config} : ssh::list_enrolled_machines();
  std::vector<ssh::EnrolledMachine> machines;
  // Machines keep the order of the files, and that order later decides their indexes.
  for (const auto& f : files)
    for (auto& m : ssh::read_machine_config(f))
      if (hosts.empty() || machine_name_matches(hosts, m.name)) machines.push_back(std::move(m));
  if (machines.empty())
    throw base::Error(
        "no enrolled machines under ~/.ssh/ferrowlight (run `ferrowlight enroll` on a machine and follow its scp "
        "command)");
  auto ex = co_await asio::this_coro::executor;
  p2p::EndpointOptions options;
  options.secret = p2p::random_secret_key();  // a fresh identity of its own
  p2p::Endpoint endpoint = p2p::Endpoint::bind(ex, options);
  // An exception is kept and thrown again at the end, because co_await is not allowed in a catch
  // handler and stopping the SSH clients must be awaited.
  std::exception_ptr failed;
  try {
    std::vector<Backend> backends;
    for (const auto& m : machines) {
      try {
        // A machine that cannot be reached is reported and left out. It takes no index, so those
        // after it move up by one.
        backends.push_back(co_await connect_backend(m, endpoint));
      } catch (const base::Error& e) {
        std::fprintf(stderr, "ferrowlight: %s: %s\n", m.name.c_str(), e.one_line().c_str());
        std::fflush(stderr);
      }
    }
    if (backends.empty()) throw base::Error("could not reach any machine");
    // The SSH clients say goodbye while the endpoint still carries it.
    auto close = [&endpoint]() -> asio::awaitable<void> {
      co_await stop_ssh_backends(ssh_client_stop_limit);
      co_await endpoint.close();
    };
    // `close` refers to the endpoint, which is declared outside the try block and so outlives the
    // run.
    co_await run_merged(std::move(backends), STDIN_FILENO, STDOUT_FILENO, {}, close);
  } catch (...) {
    failed = std::current_exception();
  }
  // Whatever ended the run, no SSH client thread outlives it.
  co_await stop_ssh_backends(ssh_client_stop_limit);
  if (failed) std::rethrow_exception(failed);
}

}  // namespace zezozuzizovu
