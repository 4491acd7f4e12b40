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
#include <cstdio>
#include <string>
#include <typeinfo>
#include <vector>

#include "base/fuzz.hpp"
#include "cc/format.hpp"
#include "cc/parse.hpp"
#include "proto/session_info.hpp"
#include "session/pane_state.hpp"

using namespace zezozuzizovu;

namespace {

using base::fuzz::fault;

const std::vector<std::string> kTokens = {
    "#{", "}", "#{?", ",", "#{E:", "#{T:", "#{=", "##", "#", "'", "\"", "\\", ";", " ; ", "\\;", "-t", "-F", "-l",
    "%", "@", "$", "%10005", "@4294967296", "window_id", "pane_id", "session_name", "cursor_x", "pane_tabs",
    "\n", std::string(1, '\0'), "\xe2\x82", "\xe2\x82\xac", "\xff", "\xc2\xa0"};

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
  base::fuzz::mutate(s, rng, kTokens);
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
    const std::string out = expand_format(s, {&client, window, pane});
    if (out.find('\n') != std::string::npos && s.find('\n') == std::string::npos)
      fault("an expansion holds a line feed its format did not: " + s);
  });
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
  size_t runs = base::fuzz::run_for(args.seconds, rng, [&](std::mt19937& r) { one(r, seeds, client, state); });
  std::printf("%zu runs\n", runs);
  return runs > 0 ? 0 : 1;
}
