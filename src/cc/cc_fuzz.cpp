// Bounded fuzz runs of control mode's readers of a client's lines, built
// with ASan and UBSan:
//
//   cc_fuzz [--seconds N] [--seed S]
//
// Mutated lines (the seeds in testdata/fuzz) are split into commands and
// words, and each command's words read as options and targets; the same
// texts, as formats, are expanded over a client with two windows, with and
// without a pane's terminal state. None of these may fail: anything
// escaping aborts, and so does an expansion that holds a line feed the
// format did not, which would start a line of its own on the wire.
//
// Then each line runs as commands on a real connection with one pane (a
// session running cat): it must be answered within a time limit (a hang is
// a finding) and with output bounded by what it asked for.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "base/fuzz.hpp"
#include "base/socket.hpp"
#include "base/text.hpp"
#include "cc/format.hpp"
#include "cc/parse.hpp"
#include "daemon/byte_stream.hpp"
#include "daemon/context.hpp"
#include "daemon/control_mode.hpp"
#include "daemon/local.hpp"
#include "proto/access_level.hpp"
#include "proto/records.hpp"
#include "proto/session_info.hpp"
#include "session/pane_state.hpp"
#include "session/registry.hpp"

using namespace zezozuzizovu;

namespace {

using base::fuzz::fault;

const std::vector<std::string> tokens = {
    "#{", "}", "#{?", ",", "#{E:", "#{T:", "#{=", "##", "#", "'", "\"", "\\", ";", " ; ", "\\;", "-t", "-F", "-l",
    "%", "@", "$", "%10005", "@4294967296", "window_id", "pane_id", "session_name", "cursor_x", "pane_tabs",
    "\n", std::string(1, '\0'), "\xe2\x82", "\xe2\x82\xac", "\xff", "\xc2\xa0",
    // Counts and sizes, and the commands that take them.
    " -N ", "18446744073709551615", "4294967295", "65535", "-1", " -S -", " -E ", " -x ", " -y ", " -C ",
    "send-keys ", "capture-pane -p ", "resize-window ", "refresh-client ", " -H ", " -l ", "#{session_name}"};

template <class F>
void never_fails(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    fault(std::string(what) + ": " + typeid(e).name() + ": " + e.what());
  } catch (...) {
    fault(std::string(what) + ": a non-standard exception");
  }
}

// The windows' sessions exist only as handles: formats read the client's
// records of them, never the sessions.
ControlClient make_client(std::vector<base::Watch<SessionInfo>>& watches) {
  ControlClient c;
  c.session_name = "ferrowlight";
  c.current = 0;
  for (uint64_t id : {0, 1}) {
    SessionInfo info;
    info.id = id;
    info.cols = 80;
    info.rows = 24;
    info.title = id ? "name50%5" : "cat";
    auto& watch = watches.emplace_back(info);
    auto channel = make_session_channel();
    c.windows.emplace(id, ControlWindow{info, nullptr, SessionHandle{channel.first, watch.subscribe(), id}, "ferrowlight",
                                        false, std::nullopt, std::nullopt});
  }
  return c;
}

void one(std::mt19937& rng, const std::vector<std::string>& seeds, const ControlClient& client,
         const PaneStateReply& state) {
  std::string s = seeds[rng() % seeds.size()];
  base::fuzz::mutate(s, rng, tokens);
  never_fails("command line", [&] {
    for (const auto& words : split_command_line(s)) {
      if (words.empty()) fault("an empty command");
      for (const auto& w : words) (void)parse_target(w);
      const CommandArgs args = parse_cc_args(words, "tFcCsnSE");
      for (char32_t l : {U't', U'F', U'c'}) (void)cc_arg_value(args, l);
      (void)chosen_format(std::nullopt, args);
    }
    (void)split_words(s);
  });
  never_fails("format", [&] {
    const std::optional<uint64_t> window = rng() % 3 == 0 ? std::nullopt : std::optional<uint64_t>(rng() % 3);
    const PaneStateReply* pane = format_needs_pane_state(s) || rng() % 2 ? &state : nullptr;
    std::string out;
    try {
      out = expand_format(s, {&client, window, pane});
    } catch (const FormatOverBudget&) {
      return;
    }
    if (out.find('\n') != std::string::npos && s.find('\n') == std::string::npos)
      fault("an expansion holds a line feed its format did not: " + s);
  });
}

// A connection with one pane; the driver is the client.
class PaneRig {
 public:
  PaneRig() : work_(boost::asio::make_work_guard(io_)) {
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = std::make_shared<DaemonContext>();
    ctx_->hostname = "fuzzhost";
    thread_ = std::thread([this] { io_.run(); });
    pane_ = ctx_->registry->create_session({"/bin/cat"}, 80, 24, std::nullopt, {}).id;
    connect();
  }
  ~PaneRig() {
    client_.reset();
    if (done_.valid()) done_.wait_for(std::chrono::seconds(5));
    (void)ctx_->registry->kill_session(pane_);
    work_.reset();
    io_.stop();
    thread_.join();
  }
  uint64_t pane() const { return pane_; }

  // Runs one line and a marker after it; the bytes that came until the
  // marker's answer, or a fault.
  size_t run(const std::string& line, uint64_t marker, std::chrono::milliseconds limit) {
    const std::string text = line + fmt::format("\ndisplay-message -p fuzz-marker-{}\n", marker);
    write_all(text);
    const std::string end = fmt::format("\nfuzz-marker-{}\n", marker);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t got = 0;
    for (;;) {
      if (const size_t at = buf_.find(end); at != std::string::npos) {
        got += at + end.size();
        buf_.erase(0, at + end.size());
        return got;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) fault(fmt::format("no answer within {} ms to: {}", limit.count(), line.substr(0, 300)));
      pollfd p{client_.get(), POLLIN, 0};
      if (::poll(&p, 1, int(left)) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(client_.get(), chunk, sizeof chunk);
      if (n <= 0) fault("the connection closed after: " + line.substr(0, 300));
      buf_.append(chunk, size_t(n));
      // Only the tail can still hold the start of the marker.
      if (buf_.size() > (size_t{1} << 20)) {
        const size_t cut = buf_.size() - 4096;
        got += cut;
        buf_.erase(0, cut);
      }
    }
  }

 private:
  void connect() {
    auto [a, b] = base::unix_socketpair_fds();
    base::UnixSocket sock(io_, boost::asio::local::stream_protocol(), a.release());
    auto [reader, writer] = split_unix_socket(std::move(sock));
    client_ = std::move(b);
    ControlModeConnection conn{std::move(reader), std::move(writer), {}, "fuzz (cc)", 7, AccessLevel::ReadWrite,
                               {}, std::nullopt};
    done_ = boost::asio::co_spawn(boost::asio::make_strand(io_), serve_control_mode(std::move(conn), ctx_),
                                  boost::asio::use_future);
  }
  void write_all(const std::string& text) {
    for (size_t done = 0; done < text.size();) {
      // Reads what comes meanwhile, so that neither side waits on the other.
      pollfd p[1] = {{client_.get(), POLLOUT | POLLIN, 0}};
      if (::poll(p, 1, 1000) <= 0) continue;
      if (p[0].revents & POLLIN) {
        char chunk[65536];
        const ssize_t n = ::read(client_.get(), chunk, sizeof chunk);
        if (n <= 0) fault("the connection closed while a line was sent");
        buf_.append(chunk, size_t(n));
      }
      if (!(p[0].revents & POLLOUT)) continue;
      const ssize_t n = ::send(client_.get(), text.data() + done, text.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) done += size_t(n);
    }
  }

  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  std::shared_ptr<DaemonContext> ctx_;
  uint64_t pane_ = 0;
  base::UniqueFd client_;
  std::future<void> done_;
  std::string buf_;
};

// Commands that would end the rig's pane or connection, or start sessions.
bool ends_the_rig(const std::string& line) {
  static const std::vector<std::string_view> names = {
      "detach-client", "detach", "kill-window", "killw", "kill-pane", "killp", "unlink-window", "unlinkw",
      "new-window", "neww", "kill-server", "kill-session"};
  for (const auto& words : split_command_line(line))
    if (std::find(names.begin(), names.end(), words.front()) != names.end()) return true;
  return base::trim_white_space(line).empty();
}

void one_on_the_pane(std::mt19937& rng, const std::vector<std::string>& seeds, PaneRig& rig, uint64_t& marker) {
  std::string s = seeds[rng() % seeds.size()];
  base::fuzz::mutate(s, rng, tokens);
  for (char& ch : s)
    if (ch == '\n' || ch == '\r') ch = ' ';
  if (s.size() > cc_max_line_bytes / 2 || ends_the_rig(s)) return;
  const size_t commands = split_command_line(s).size();
  const size_t got = rig.run(s, ++marker, std::chrono::seconds(5));
  // Each command may type a line's worth of repeated keys, which the pane
  // echoes, and answer up to the reply budget; nothing more.
  const size_t bound = (commands + 1) * (cc_reply_budget + 8 * cc_max_line_bytes) + 64 * s.size();
  if (got > bound) fault(fmt::format("{} bytes of output for {} bytes of input: {}", got, s.size(), s.substr(0, 300)));
}

}  // namespace

int main(int argc, char** argv) {
  auto args = base::fuzz::parse_args(argc, argv, "cc_fuzz");
  std::mt19937 rng(args.seed);
  const auto seeds = base::fuzz::read_corpus(FERROWLIGHT_SOURCE_DIR "/src/cc/testdata/fuzz");
  std::vector<base::Watch<SessionInfo>> watches;
  watches.reserve(2);
  const ControlClient client = make_client(watches);
  PaneStateReply state;
  state.cols = 80;
  state.rows = 24;
  state.cursor_x = 79;
  state.cursor_y = 23;
  state.tabs = "8,16,24,32,40,48,56,64,72";
  size_t runs = base::fuzz::run_for(args.seconds / 2, rng, [&](std::mt19937& r) { one(r, seeds, client, state); });
  std::printf("%zu runs of the readers\n", runs);
  size_t on_pane = 0;
  {
    PaneRig rig;
    uint64_t marker = 0;
    on_pane = base::fuzz::run_for(args.seconds / 2, rng, [&](std::mt19937& r) { one_on_the_pane(r, seeds, rig, marker); });
  }
  std::printf("%zu runs on a pane\n", on_pane);
  return runs > 0 && on_pane > 0 ? 0 : 1;
}
