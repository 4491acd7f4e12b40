#include "screen/query_filter.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <random>
#include <string>

#include "base/text.hpp"
#include "screen/paint_test_util.hpp"
#include "screen/paint.hpp"
#include "vt/parser.hpp"
#include "vt/vt.hpp"

namespace zezozuzizovu {
namespace {

std::string run(QueryFilter& f, const std::string& chunk) {
  std::vector<uint8_t> data(chunk.begin(), chunk.end());
  f.filter(data);
  return std::string(data.begin(), data.end());
}

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

const Case filter_cases[] = {
    {"plain text", "hello world\r\n", "hello world\r\n"},
    {"DA1, DA2, DA3", "a\x1b[cb\x1b[0cc\x1b[>cd\x1b[>0ce\x1b[=cf", "abcdef"},
    {"DSR and CPR", "x\x1b[5n\x1b[6ny\x1b[?6nz", "xyz"},
    {"DECRQM both kinds", "\x1b[?2004$p\x1b[4$pok", "ok"},
    {"XTVERSION", "\x1b[>qv\x1b[>0q", "v"},
    {"DECRQSS and XTGETTCAP", "\x1bP$qm\x1b\\a\x1bP+q544e\x1b\\b", "ab"},
    {"window reports", "\x1b[18t\x1b[14t", ""},
    {"colour and clipboard queries", "\x1b]11;?\x07\x1b]4;1;?\x1b\\\x1b]52;c;?\x07\x1b]4;2;rgb:1/2/3\x07",
     "\x1b]4;2;rgb:1/2/3\x07"},
    {"DECID", "\x1bZq", "q"},
    {"output sequences stay", "\x1b[1;31mred\x1b[0m\x1b[2;5r\x1b[?1049h\x1b(0lqk\x1b(B\x1b" "7\x1b" "8\x1b[?1004h",
     "\x1b[1;31mred\x1b[0m\x1b[2;5r\x1b[?1049h\x1b(0lqk\x1b(B\x1b" "7\x1b" "8\x1b[?1004h"},
    {"cursor style is no request", "\x1b[4 q\x1b[0c", "\x1b[4 q"},
    {"a title that ends in a question mark", "a\x1b]2;why?\x07" "b", "ab"},
    {"colour changes", "\x1b]10;rgb:1/2/3\x07\x1b]11;#000\x1b\\\x1b]110\x07.", "."},
};

// What a session's program may and may not do to the user's terminal
// through the attached client.
const Case pass_through[] = {
    {"clipboard write (OSC 52)", "a\x1b]52;c;aGVsbG8=\x07" "b\x1b]52;p;eA==\x1b\\c", "abc"},
    {"titles (OSC 0, 1, 2)", "a\x1b]0;t0\x07\x1b]1;icon\x1b\\\x1b]2;title\x07" "b", "ab"},
    {"hyperlink (OSC 8)", "\x1b]8;id=1;https://example.com/\x1b\\link\x1b]8;;\x1b\\",
     "\x1b]8;id=1;https://example.com/\x1b\\link\x1b]8;;\x1b\\"},
    {"resize window (CSI 8 t)", "a\x1b[8;10;10tb", "ab"},
    {"resize window in pixels (CSI 4 t)", "a\x1b[4;100;100tb", "ab"},
    {"move, iconify, raise, title stack", "\x1b[3;0;0t\x1b[2t\x1b[5t\x1b[22;0t\x1b[23;0t\x1b[>2t.", "."},
    {"working directory, notifications", "\x1b]7;file:///tmp\x07\x1b]9;hi\x07\x1b]777;notify;a;b\x07.", "."},
    {"device control strings", "\x1bPtmux;hi\x1b\\\x1bP1$r0m\x1b\\\x1bPq#0;2;0;0;0\x1b\\.", "."},
    // An escape ends the string as it does in every terminal; the clipboard
    // write behind it goes too, and what is left does nothing.
    {"a clipboard write in a tmux passthrough", "\x1bPtmux;\x1b\x1b]52;c;eA==\x07\x1b\\.", "."},
    {"application strings", "\x1b_Gf=1;AAAA\x1b\\\x1b^pm\x1b\\\x1bXsos\x1b\\.", "."},
    {"palette changes draw", "\x1b]4;1;rgb:12/34/56\x07\x1b]104;1\x1b\\\x1b]104\x07",
     "\x1b]4;1;rgb:12/34/56\x07\x1b]104;1\x1b\\\x1b]104\x07"},
};

TEST(QueryFilter, RemovesRequestsAndKeepsEverythingElse) {
  for (const Case& c : filter_cases) {
    QueryFilter f;
    EXPECT_EQ(run(f, c.in), c.out) << c.name;
  }
}

TEST(QueryFilter, PassesOnlyWhatDrawsTheScreen) {
  for (const Case& c : pass_through) {
    QueryFilter f;
    EXPECT_EQ(run(f, c.in), c.out) << c.name;
    for (size_t cut = 0; cut <= c.in.size(); ++cut) {
      QueryFilter g;
      std::string got = run(g, c.in.substr(0, cut));
      got += run(g, c.in.substr(cut));
      EXPECT_EQ(got, c.out) << c.name << " cut at " << cut;
    }
  }
}

// A request cut by a read at any byte is still removed, and nothing else is
// lost or reordered.
TEST(QueryFilter, SplitAtEveryByte) {
  for (const Case& c : filter_cases) {
    for (size_t cut = 0; cut <= c.in.size(); ++cut) {
      QueryFilter f;
      std::string got = run(f, c.in.substr(0, cut));
      got += run(f, c.in.substr(cut));
      EXPECT_EQ(got, c.out) << c.name << " cut at " << cut;
    }
    QueryFilter f;
    std::string got;
    for (char ch : c.in) got += run(f, std::string(1, ch));
    EXPECT_EQ(got, c.out) << c.name << " byte by byte";
  }
}

TEST(QueryFilter, PlainOutputIsNotMoved) {
  QueryFilter f;
  std::string text(65536, 'x');
  for (size_t i = 80; i < text.size(); i += 81) text[i] = '\n';
  std::vector<uint8_t> data(text.begin(), text.end());
  const uint8_t* before = data.data();
  f.filter(data);
  EXPECT_EQ(data.data(), before);
  EXPECT_EQ(std::string(data.begin(), data.end()), text);
}

// A string too long to hold is dropped whole, also across a hand-over of
// the terminal in the middle of it; what follows it passes.
TEST(QueryFilter, StringsTooLongToHoldAreDroppedWhole) {
  QueryFilter f;
  const std::string link = "\x1b]8;;https://example.com/" + std::string(query_hold_limit / 2, 'A') + "\x1b\\";
  EXPECT_EQ(run(f, link + "x"), link + "x");
  EXPECT_EQ(run(f, "\x1b]8;;https://example.com/" + std::string(query_hold_limit * 2, 'A')), "");
  EXPECT_EQ(run(f, "BBB\x07" "after\x1b[c"), "after");

  QueryFilter g;
  EXPECT_EQ(run(g, "x\x1b]52;c;" + std::string(query_hold_limit * 2, 'A')), "x");
  QueryFilter h;
  h.set_state(g.state());
  EXPECT_EQ(run(h, std::string(100000, 'B')), "");
  EXPECT_EQ(run(h, "CC\x1b\\after"), "after");
}

// The entries a session set are known, across a hand-over too, and reset
// alone: the user's own palette stays.
TEST(QueryFilter, ResetsOnlyThePaletteEntriesTheOutputSet) {
  QueryFilter f;
  run(f, "\x1b]4;1;rgb:ff/00/00;200;#00ff00\x07\x1b]4;7;rgb:1/2/3\x1b\\\x1b]104;7\x07\x1b]4;3;?\x07");
  QueryFilter g;
  g.set_state(f.state());
  std::vector<uint8_t> out;
  g.write_palette_reset(out);
  EXPECT_EQ(std::string(out.begin(), out.end()), "\x1b]104;1;200\x1b\\");
  out.clear();
  g.write_palette_reset(out);
  EXPECT_TRUE(out.empty());
  run(g, "\x1b]4;5;red\x07\x1b]104\x07");
  EXPECT_TRUE(g.palette_changed().none());
}

TEST(QueryFilter, FollowsTheScreenAndOriginModes) {
  QueryFilter f;
  run(f, "\x1b[?1049h\x1b[2;5r\x1b[?6h");
  EXPECT_TRUE(f.alternate_screen());
  EXPECT_TRUE(f.origin_mode());
  run(f, "\x1b[?6;1049");
  run(f, "l");
  EXPECT_FALSE(f.alternate_screen());
  EXPECT_FALSE(f.origin_mode());
  run(f, "\x1b[?47h\x1b" "c");
  EXPECT_FALSE(f.alternate_screen());
}

TEST(QueryFilter, ResetDropsAHeldSequence) {
  QueryFilter f;
  EXPECT_EQ(run(f, "a\x1b[6"), "a");
  f.reset();
  EXPECT_EQ(run(f, "nb"), "nb");
}


// Every request a session can write, begun every way a DEC terminal still
// reads as that request: the filter reads them the same way, so none gets
// around it, and the two that draw pass in their plain form.
TEST(QueryFilter, EveryRequestEveryWayToStartIt) {
  struct Request {
    const char* name;
    char introducer;    // after ESC: '[' or ']'
    std::string body;   // the rest, terminator included
    std::string kept;   // what reaches the terminal when read as it is
  };
  const Request requests[] = {
      {"clipboard write (OSC 52)", ']', "52;c;QllQQVNTLUNMSVBCT0FSRA==\x07", ""},
      {"title (OSC 2)", ']', "2;TITLE\x07", ""},
      {"title and icon (OSC 0)", ']', "0;TITLE\x07", ""},
      {"icon (OSC 1)", ']', "1;ICON\x07", ""},
      {"foreground colour (OSC 10)", ']', "10;rgb:ff/00/00\x07", ""},
      {"background colour (OSC 11)", ']', "11;#000000\x07", ""},
      {"cursor colour (OSC 12)", ']', "12;rgb:00/ff/00\x07", ""},
      {"palette entry (OSC 4)", ']', "4;1;rgb:12/34/56\x07", "\x1b]4;1;rgb:12/34/56\x07"},
      {"hyperlink (OSC 8)", ']', "8;;https://example.com/\x07", "\x1b]8;;https://example.com/\x07"},
      {"window size (CSI 8 t)", '[', "8;10;10t", ""},
      {"window report (CSI 18 t)", '[', "18t", ""},
      {"DA1", '[', "c", ""},
      {"DA2", '[', ">c", ""},
      {"DA3", '[', "=c", ""},
      {"DSR", '[', "5n", ""},
      {"CPR", '[', "6n", ""},
      {"DECXCPR", '[', "?6n", ""},
      {"DECRQM, DEC mode", '[', "?2004$p", ""},
      {"DECRQM, ANSI mode", '[', "4$p", ""},
      {"XTVERSION", '[', ">q", ""},
  };
  // The text of a sequence abandoned after its first body byte, as any
  // terminal shows it.
  auto text_after = [](const Request& r) { return r.body.substr(1); };
  struct Way {
    const char* name;
    std::function<std::string(const Request&)> in;
    std::function<std::string(const Request&)> out;
  };
  auto esc = [](const Request& r) { return std::string("\x1b") + r.introducer; };
  // A control inside goes after the first byte of an OSC body and before
  // the final byte of a CSI, where each is surely inside.
  auto inside = [](const Request& r, const std::string& ctl) {
    std::string body = r.body;
    const size_t at = r.introducer == ']' ? 1 : body.size() - 1;
    return std::string("\x1b") + r.introducer + body.substr(0, at) + ctl + body.substr(at);
  };
  const Way ways[] = {
      {"plain", [&](const Request& r) { return esc(r) + r.body; }, [](const Request& r) { return r.kept; }},
      {"ESC CR", [](const Request& r) { return std::string("\x1b\r") + r.introducer + r.body; },
       [](const Request& r) { return "\r" + r.kept; }},
      {"ESC NUL", [](const Request& r) { return std::string("\x1b\0", 2) + r.introducer + r.body; },
       [](const Request& r) { return r.kept; }},
      {"ESC DEL", [](const Request& r) { return std::string("\x1b\x7f") + r.introducer + r.body; },
       [](const Request& r) { return r.kept; }},
      // In a CSI the control is carried out and the sequence goes on; in an
      // OSC it is ignored.
      {"CR inside", [&](const Request& r) { return inside(r, "\r"); },
       [](const Request& r) { return (r.introducer == '[' ? "\r" : "") + r.kept; }},
      {"DEL inside", [&](const Request& r) { return inside(r, "\x7f"); },
       // A string holding DEL is no link or colour the terminal can take.
       [](const Request& r) { return r.introducer == '[' ? r.kept : ""; }},
      {"CAN inside", [&](const Request& r) { return inside(r, "\x18"); },
       [&](const Request& r) { return r.introducer == '[' ? r.body.substr(r.body.size() - 1) : text_after(r); }},
      {"SUB inside", [&](const Request& r) { return inside(r, "\x1a"); },
       [&](const Request& r) { return r.introducer == '[' ? r.body.substr(r.body.size() - 1) : text_after(r); }},
      {"C1 in UTF-8", [](const Request& r) { return std::string("\xc2") + static_cast<char>(r.introducer + 0x40) + r.body; },
       [](const Request& r) { return r.kept; }},
      // No terminal reading UTF-8 takes the byte alone as a control, and one
      // that reads 8 bits never sees it: it is what the session shows.
      {"C1 as a raw byte", [](const Request& r) { return std::string(1, static_cast<char>(r.introducer + 0x40)) + r.body; },
       [](const Request& r) { return "\xef\xbf\xbd" + r.body; }},
  };
  for (const Request& r : requests) {
    for (const Way& w : ways) {
      const std::string in = w.in(r), want = w.out(r);
      QueryFilter f;
      EXPECT_EQ(::testing::PrintToString(run(f, in)), ::testing::PrintToString(want)) << r.name << ", " << w.name;
      // Cut anywhere, the same.
      for (size_t cut = 1; cut < in.size(); ++cut) {
        QueryFilter g;
        std::string got = run(g, in.substr(0, cut));
        got += run(g, in.substr(cut));
        ASSERT_EQ(::testing::PrintToString(got), ::testing::PrintToString(want)) << r.name << ", " << w.name << ", cut at " << cut;
      }
    }
  }
}

// What the terminal is told of modes: those the session's emulator keeps,
// which a repaint gives back and a detach takes away, and nothing else.
TEST(QueryFilter, PassesOnlyTheModesTheEmulatorKeeps) {
  const Case cases[] = {
      {"modifyOtherKeys", "\x1b[>4;2m.\x1b[>4m", "."},
      {"kitty keyboard flags: push, set, pop, ask", "\x1b[>1u\x1b[=5;1u\x1b[<u\x1b[?u.", "."},
      {"synchronized output", "\x1b[?2026h.\x1b[?2026l", "."},
      {"X10, highlight and pixel mouse", "\x1b[?9h\x1b[?1001h\x1b[?1016h.", "."},
      {"reverse video, alternate scroll, 132 columns", "\x1b[?5h\x1b[?1007h\x1b[?3h.", "."},
      {"kept and not kept together", "\x1b[?1;2026;1006h\x1b[4;12l", "\x1b[?1;1006h\x1b[4l"},
      {"ANSI modes but insert and newline", "\x1b[2h\x1b[20h", "\x1b[20h"},
      {"charsets as the emulator reads them", "\x1b(0\x1b)5\x1b%G\x1b 7", "\x1b(0\x1b)B"},
  };
  for (const Case& c : cases) {
    QueryFilter f;
    EXPECT_EQ(::testing::PrintToString(run(f, c.in)), ::testing::PrintToString(c.out)) << c.name;
  }
}

// What the emulator's parser reads from the filter's output: only the
// sequences that draw, nothing that asks, no string but links and colours.
struct Reader final : vt::detail::ParserSink {
  std::vector<std::string> faults;
  vt::Terminal* probe = nullptr;
  void print_ascii(const uint8_t*, size_t) override {}
  void print(char32_t) override {}
  void execute(uint8_t) override {}
  void esc_dispatch(uint8_t inter, uint8_t final) override {
    if (final == 'Z' || (inter && !(inter >= '(' && inter <= '+') && inter != '#'))
      faults.push_back("ESC " + std::string(1, static_cast<char>(final)));
  }
  void csi_dispatch(const vt::detail::Csi& c) override {
    const std::string what = fmt::format("CSI {} {} {}", c.leader, c.inter, static_cast<char>(c.final));
    if (c.final == 't' || c.final == 'c' || c.final == 'n' || c.final == 'x' || c.inter == '$' ||
        (c.final == 'q' && c.inter != ' ') || (c.final == 'u' && c.n > 0) || (c.leader && c.leader != '?'))
      faults.push_back(what);
    if (c.final == 'h' || c.final == 'l') {
      for (int i = 0; i < c.n; ++i) {
        if (c.p[i] < 0) continue;
        vt::TerminalModeConfig mode{static_cast<uint16_t>(c.p[i] | (c.leader ? 0 : vt::mode_ansi_flag)), false};
        if (vt::terminal_get(probe, vt::TERMINAL_DATA_MODE, &mode) != vt::SUCCESS)
          faults.push_back(what + " mode " + std::to_string(c.p[i]));
      }
    }
  }
  void osc_dispatch(std::string_view body, bool) override {
    const bool palette = body.starts_with("4;") || body.starts_with("104");
    if (!(palette || body.starts_with("8;")) || (palette && body.find('?') != std::string_view::npos))
      faults.push_back("OSC " + std::string(body));
  }
  void dcs_dispatch(const vt::detail::Csi&, std::string_view) override { faults.push_back("DCS"); }
};

std::string painted(const std::string& output) {
  vt::TerminalPtr t = testing::make_terminal(output, 20, 6);
  ScreenPainter painter = new_render_state();
  std::vector<uint8_t> out;
  const PaintedCursor at = paint_screen_ansi(painter, t.get(), true, out);
  const TerminalModes modes = read_terminal_modes(t.get());
  return fmt::format("{} at {},{} alt {}", std::string(out.begin(), out.end()), at.col, at.row, modes.alternate_screen);
}

// Random output from the pieces of sequences, cut into random reads and
// handed over between filters at random: what comes out holds nothing but
// drawing, no byte a terminal could take as a C1 control, and draws the
// very screen the output itself draws in the session's emulator.
TEST(QueryFilter, OutputReadByTheEmulatorHoldsOnlyDrawing) {
  static const char* const pieces[] = {
      "\x1b", "[", "]", "P", "X", "^", "_", "\\", "?", ">", "=", "<", "$", " ", "!", "#", "(", "%",
      "0", "1", "2", "4", "5", "6", "8", ";", ":", "c", "n", "p", "q", "t", "x", "u", "h", "l", "m",
      "H", "J", "Z", "7", "G", "\x07", "\r", "\n", "\x05", "\x7f", "\x18", "\x1a", "\xc2\x9b", "\xc2\x9d",
      "\xc2\x90", "\xc2\x9c", "\xc2\x85", "\xc2\x9a", "\x9b", "\x9d", "\x90", "\x9c", "\xc2", "\xe6\xbc\xa2",
      "A", "52;c;eA==", "8;;http://x/", "4;1;rgb:1/2/3", "2;T", "1049", "2026", "1004", "\x1b\\",
  };
  std::string nul(1, '\0');
  vt::TerminalPtr probe = testing::make_terminal("", 20, 6);
  std::mt19937 rng(20261217);
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) in += rng() % 50 == 0 ? nul : pieces[rng() % std::size(pieces)];
    auto filter = std::make_unique<QueryFilter>();
    std::string out;
    for (size_t at = 0; at < in.size();) {
      const size_t len = 1 + rng() % 8;
      out += run(*filter, in.substr(at, len));
      at += len;
      if (rng() % 4 == 0) {
        auto next = std::make_unique<QueryFilter>();
        next->set_state(filter->state());
        filter = std::move(next);
      }
    }
    Reader reader;
    reader.probe = probe.get();
    vt::detail::Parser parser(reader);
    parser.write(reinterpret_cast<const uint8_t*>(out.data()), out.size());
    const std::string shown = ::testing::PrintToString(in) + " -> " + ::testing::PrintToString(out);
    EXPECT_TRUE(reader.faults.empty()) << reader.faults.front() << " in " << shown;
    ASSERT_TRUE(base::valid_utf8(out)) << shown;
    for (size_t pos = 0; pos < out.size(); pos += base::utf8_next(out, pos)->second)
      ASSERT_FALSE(base::utf8_next(out, pos)->first >= 0x80 && base::utf8_next(out, pos)->first < 0xa0) << shown;
    ASSERT_EQ(painted(out), painted(in)) << shown;
  }
}

// A CSI's parameters without leading zeros: the parser's road writes the
// values it read, the quick one the bytes as they came.
std::string without_leading_zeros(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] != '\x1b' || i + 1 == s.size() || s[i + 1] != '[') continue;
    out += s[++i];
    for (bool starts = true; i + 1 < s.size() && s[i + 1] >= 0x30 && s[i + 1] <= 0x3f;) {
      const char c = s[++i];
      if (c == '0' && starts && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') continue;
      starts = c < '0' || c > '9';
      out += c;
    }
  }
  return out;
}

// The plain forms of sequences are read on a road of their own; one byte at
// a time, every sequence is the parser's. Both give the same bytes (but for
// leading zeros) and leave the same state, on random output of the pieces
// of those forms and of what puts a sequence off them (leaders,
// intermediates, controls inside, values and counts at the emulator's caps,
// a cut at the end).
TEST(QueryFilter, QuickFormsReadAsTheParserReadsThem) {
  static const char* const pieces[] = {
      "\x1b", "[", "?", ">", " ", "!", "$", "(", "#", ";", ":", "0", "1", "65535", "99999", "m", "T", "u", "q",
      "p", "h", "l", "c", "8", "B", "Z", "t", "\r\n", "\x07", "\x05", "\x7f", "\x18", "\x1a", "\xc2\x9b", "\x9b",
      "\xe6\xbc\xa2", "\xc2", "text ", "]8;;x\x07",
  };
  static const char* const leaders[] = {"", "", "", "", "?", ">", "=", "<"};
  static const char* const values[] = {"", "0", "01", "00000", "2", "7", "38", "196", "1049", "6553", "65534", "65535",
                                       "65536", "99999", "123456"};
  static const char* const ends[] = {"m", "m", "m", "H", "K", "J", "r", "A", "T", "u", "h", "l", "n", "c", "t", "x",
                                     " q", "!p", "$p", "\x07m", "\x18m", "\x1b[m", "\xc2m", ""};
  std::mt19937 rng(20261218);
  auto sequence = [&] {
    std::string csi = std::string("\x1b[") + leaders[rng() % std::size(leaders)];
    // About the cap of parameters, each too small for the cap of values.
    const bool many = rng() % 12 == 0;
    const int params = many ? 30 + static_cast<int>(rng() % 5) : static_cast<int>(rng() % 5);
    for (int i = 0; i < params; ++i) {
      if (i > 0) csi += rng() % 4 == 0 ? ':' : ';';
      csi += values[rng() % (many ? 10 : std::size(values))];
    }
    return csi + ends[rng() % std::size(ends)];
  };
  for (int round = 0; round < 4000; ++round) {
    std::string in;
    const int n = 1 + static_cast<int>(rng() % 20);
    for (int k = 0; k < n; ++k) in += rng() % 2 ? sequence() : pieces[rng() % std::size(pieces)];
    QueryFilter whole, bytes;
    const std::string quick = run(whole, in);
    std::string slow;
    for (char ch : in) slow += run(bytes, std::string(1, ch));
    const std::string shown = ::testing::PrintToString(in);
    ASSERT_EQ(without_leading_zeros(quick), slow) << shown;
    ASSERT_TRUE(whole.state() == bytes.state()) << shown;
  }
}

}  // namespace
}  // namespace zezozuzizovu
