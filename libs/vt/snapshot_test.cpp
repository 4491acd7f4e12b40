/*
 * Checks that a terminal's state survives being encoded to snapshot bytes and decoded into a new
 * terminal. The round-trip tests write escape sequences, take a snapshot, decode it and compare
 * both terminals as text made by observe and observe_more, then again after the same further
 * output. Other tests give the decoder cut, patched or randomly edited bytes and check the result
 * code. Two tests decode files kept in testdata, which ties the format to bytes already on disk.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "vt/test_util.hpp"

namespace vt {
namespace {

using test::decode;
using test::make_terminal;
using test::snapshot;
using test::write;

// Everything a viewer or a later write can tell about a terminal.
std::string observe(const Terminal* t) {
  // The checked-in .txt fixtures hold exactly this text, so a change of format or order here no
  // longer matches them.
  std::ostringstream o;
  o << test::format(t, FORMAT_VT, false) << "\n--\n";
  uint16_t v16 = 0;
  for (TerminalData k : {TERMINAL_DATA_COLS, TERMINAL_DATA_ROWS, TERMINAL_DATA_CURSOR_X, TERMINAL_DATA_CURSOR_Y}) {
    terminal_get(t, k, &v16);
    o << v16 << ' ';
  }
  bool visible = false;
  int screen = 0;
  terminal_get(t, TERMINAL_DATA_CURSOR_VISIBLE, &visible);
  terminal_get(t, TERMINAL_DATA_ACTIVE_SCREEN, &screen);
  o << visible << ' ' << screen << '\n';
  for (uint16_t m : {1, 6, 7, 25, 66, 1000, 1002, 1003, 1004, 1005, 1006, 2004, 0x8004}) {
    TerminalModeConfig cfg{m, false};
    terminal_get(t, TERMINAL_DATA_MODE, &cfg);
    o << cfg.value;
  }
  String s{};
  terminal_get(t, TERMINAL_DATA_TITLE, &s);
  o << "\ntitle=" << std::string(reinterpret_cast<const char*>(s.ptr), s.len);
  if (terminal_get(t, TERMINAL_DATA_PWD, &s) == SUCCESS)
    o << "\npwd=" << std::string(reinterpret_cast<const char*>(s.ptr), s.len);
  uint8_t buf[4096];
  size_t len = 0;
  terminal_recorded_text(t, buf, sizeof buf, &len);
  o << "\nheld=" << testing::PrintToString(std::string(reinterpret_cast<char*>(buf), len));
  uint64_t history = 0;
  terminal_get(t, TERMINAL_DATA_SCROLLBACK_ROWS, &history);
  o << "\nhistory=" << history;
  return o.str();
}

std::string colourful_lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += "\x1b[3" + std::to_string(i % 8) + ";4" + std::to_string((i + 3) % 8) + "mline " + std::to_string(i) +
         "\x1b[0m \xe4\xb8\xad e\xcc\x81 \x1b[2;53mdim\x1b[0m\r\n";
  return s;
}

// One case: before is written ahead of the snapshot, after goes to both terminals once it is
// decoded. A sequence may be split between the two.
struct RoundTrip {
  const char* name;
  uint16_t cols, rows;
  std::string before, after;
};

const std::vector<RoundTrip>& round_trips() {
  // Several cases stop in the middle of something: the title par is finished by tial, and the
  // bytes e4 b8 by ad. Twelve characters on 12 columns leave the wrap pending, and so do ten
  // digits and a two-column character. The last literal is split because c and d would otherwise
  // be read as more hex digits of the escape.
  static const std::vector<RoundTrip> cases = {
      {"empty", 20, 5, "", "hello"},
      {"history_region_pen_held", 30, 8,
       colourful_lines(60) + "\x1b]2;the title\x07\x1b]7;file://h/tmp/a%20b\x07\x1b[?1h\x1b[?2004;1006h\x1b=" +
           "\x1b[2;7r\x1b[7;3H\x1b[1;33;44;2m" + "\x1b]2;par",
       "tial\x07 more\r\nand\r\nmore\r\nscrolling\r\nin the\r\nregion\r\n\x1b[r\x1b[Hhome"},
      {"alternate_over_history", 20, 4, colourful_lines(10) + "\x1b[?1049h\x1b[31malt\r\nscreen\x1b[?25l",
       "\x1b[?1049lback\r\n"},
      {"pending_wrap", 12, 3, "exact12chars", "x\r\n"},
      {"pending_wrap_wide", 12, 3, "0123456789\xe4\xb8\xad", "y"},
      {"origin_insert_nowrap", 20, 6, "abcdef\x1b[2;5r\x1b[?6h\x1b[2;3H\x1b[4h\x1b[?7lq", "ZZ\r\n1\r\n2\r\n3\r\n4\r\n5"},
      {"overlong_title_skipped", 20, 3, "\x1b]2;" + std::string(2000, 'x'), std::string(10, 'y') + "\x07ok"},
      {"utf8_cut", 20, 3, "ab\xe4\xb8", "\xad" "cd"},
  };
  return cases;
}

TEST(Snapshot, RoundTripKeepsScreenHistoryModesAndWhatFollows) {
  for (const RoundTrip& c : round_trips()) {
    SCOPED_TRACE(c.name);
    auto t = make_terminal(c.cols, c.rows);
    uint64_t limit = 1000;
    terminal_set(t.get(), TERMINAL_OPT_RECORDED_OUTPUT_LIMIT, &limit);
    ASSERT_EQ(write(t.get(), c.before), SUCCESS);
    std::string bytes = snapshot(t.get());
    ASSERT_FALSE(bytes.empty());
    TerminalPtr back;
    ASSERT_EQ(decode(bytes, back), SUCCESS);
    EXPECT_EQ(observe(back.get()), observe(t.get()));
    // Comparing the bytes also catches a field that the snapshot carries but observe does not
    // print.
    EXPECT_EQ(snapshot(back.get()), bytes) << "a decoded snapshot encodes the same";
    write(t.get(), c.after);
    write(back.get(), c.after);
    EXPECT_EQ(observe(back.get()), observe(t.get())) << "after further output";
  }
}

// The state version 2 added, as a painter reads it.
std::string observe_more(Terminal* t) {
  std::ostringstream o;
  ScrollRegion r{};
  terminal_get(t, TERMINAL_DATA_SCROLL_REGION, &r);
  o << "region " << r.top << ' ' << r.bottom << ' ' << r.left << ' ' << r.right << '\n';
  Charsets cs{};
  terminal_get(t, TERMINAL_DATA_CHARSETS, &cs);
  o << "charsets " << int(cs.g[0]) << int(cs.g[1]) << int(cs.g[2]) << int(cs.g[3]) << ' ' << int(cs.gl) << ' '
    << int(cs.single_shift) << '\n';
  uint16_t cols = 0;
  terminal_get(t, TERMINAL_DATA_COLS, &cols);
  o << "tabs";
  for (uint16_t c = 0; c < cols; ++c) {
    TabStop st{c, false};
    terminal_get(t, TERMINAL_DATA_TAB_STOP, &st);
    if (st.set) o << ' ' << c;
  }
  Palette pal{};
  terminal_get(t, TERMINAL_DATA_PALETTE, &pal);
  o << "\npalette";
  for (int i = 0; i < 256; ++i)
    if (pal.changed[i]) o << ' ' << i << '=' << int(pal.colors[i].r) << ',' << int(pal.colors[i].g) << ','
                          << int(pal.colors[i].b);
  int style = 0;
  bool pending = false;
  terminal_get(t, TERMINAL_DATA_CURSOR_STYLE, &style);
  terminal_get(t, TERMINAL_DATA_PENDING_WRAP, &pending);
  o << "\nstyle " << style << " pending " << pending << '\n';
  // Mode 20 is an ANSI mode, set without a question mark, so its number needs the flag; 69 and
  // 1015 are private modes.
  for (uint16_t m : {20, 69, 1015}) {
    TerminalModeConfig cfg{static_cast<uint16_t>(m == 20 ? m | mode_ansi_flag : m), false};
    terminal_get(t, TERMINAL_DATA_MODE, &cfg);
    o << cfg.value;
  }
  return o.str();
}

TEST(Snapshot, VersionTwoKeepsMarginsCharsetsTabsPaletteLinksAndPendingWrap) {
  auto t = make_terminal(16, 6);
  // CSI 3 g clears the tab stops before two are set at columns 3 and 11, which observe_more prints
  // as 2 and 10. CSI ? 69 h has to come before CSI 3 ; 9 s, because without left and right margins
  // that sequence saves the cursor instead.
  std::string before =
      "\x1b]4;5;#112233\x07\x1b]4;200;#445566\x07\x1b[3g\x1b[1;3H\x1bH\x1b[1;11H\x1bH\x1b[4 q\x1b[20h\x1b[?1015h"
      "\x1b]8;id=7;https://e.org/\x07\x1b[4:3;58;5;9;38;5;202mlink\x1b]8;;\x07\x1b[0m"
      "\x1b*0\x1b+A\x1b)0\x0e\x1bO\x1b[2;5r\x1b[?69h\x1b[3;9s\x1b" "7\x1b[?6h\x1b[4;9Hwrap"
      "\x1b]8;;https://open/\x07";  // a link still open on the cursor
  write(t.get(), before);
  std::string bytes = snapshot(t.get());
  TerminalPtr back;
  ASSERT_EQ(decode(bytes, back), SUCCESS);
  EXPECT_EQ(observe_more(back.get()), observe_more(t.get()));
  EXPECT_EQ(observe(back.get()), observe(t.get()));
  EXPECT_EQ(snapshot(back.get()), bytes);
  // The pending wrap, the single shift, the saved cursor and the link all
  // act the same after the restore.
  const std::string after = "#q\x1b" "8\x1b[1;1H\x1b[6nz\x1b]8;;x\x07\x1b[b";
  write(t.get(), after);
  write(back.get(), after);
  EXPECT_EQ(observe(back.get()), observe(t.get()));
  EXPECT_EQ(observe_more(back.get()), observe_more(t.get()));
}

// A callback that returns nonzero has failed, and the caller must learn of it as CALLBACK_IO.
TEST(Snapshot, FailingWriteCallbackIsReported) {
  auto t = make_terminal(10, 2);
  EXPECT_EQ(terminal_snapshot_write(t.get(), [](void*, const uint8_t*, size_t) { return 1; }, nullptr),
            CALLBACK_IO);
}

// Writing 40 lines to 8 rows fills the history; the alternate screen is active and a title
// sequence is left open. The finished title has to stay as it is, because a later test searches
// the bytes for it.
std::string sample_snapshot() {
  auto t = make_terminal(30, 8);
  write(t.get(), colourful_lines(40) + "\x1b]2;title\x07\x1b]7;file://h/x\x07\x1b[?1049hx\x1b]2;held");
  return snapshot(t.get());
}

TEST(Snapshot, ABorrowingDecoderDecodesAndRefusesAsACopyingOne) {
  const std::string good = sample_snapshot();
  TerminalPtr copied, borrowed;
  ASSERT_EQ(decode(good, copied), SUCCESS);
  ASSERT_EQ(decode(good, borrowed, 0, true), SUCCESS);
  EXPECT_EQ(snapshot(borrowed.get()), snapshot(copied.get()));
  struct Case {
    const char* what;
    std::string bytes;
    // The good input decodes with 0, so the first two cases fail for their bytes alone. At
    // good.size() the input itself just fits, and the decoded cells are what goes over.
    size_t limit;
  } cases[] = {
      {"a prefix", good.substr(0, good.size() / 2), 0},
      {"a trailing byte", good + "x", 0},
      {"input over the limit", good, good.size() - 1},
      {"decoded cells over the limit", good, good.size()},
  };
  for (const auto& c : cases) {
    TerminalPtr a, b;
    EXPECT_EQ(decode(c.bytes, b, c.limit, true), decode(c.bytes, a, c.limit)) << c.what;
    EXPECT_FALSE(b) << c.what;
  }
}

// Writes the lowest byte first on any machine: 0x00080000 becomes 00 00 08 00. The caller makes
// sure that four bytes fit at that position.
void put_u32(std::string& s, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) s[at + k] = static_cast<char>(v >> (8 * k));
}

TEST(Snapshot, TruncatedOversizedAndCorruptInputIsRefused) {
  std::string good = sample_snapshot();
  TerminalPtr t;
  // Tries each length below 200, which covers the header fields, then every 97th. The pointer t is
  // shared, so a refusal must leave it empty.
  for (size_t n = 0; n < good.size(); n += (n < 200 ? 1 : 97)) {
    EXPECT_EQ(decode(good.substr(0, n), t), INVALID_VALUE) << "prefix of " << n;
    EXPECT_FALSE(t);
  }
  EXPECT_EQ(decode(good + "x", t), INVALID_VALUE) << "trailing byte";
  EXPECT_EQ(decode(good, t, good.size() - 1), LIMIT_EXCEEDED) << "input over the limit";
  EXPECT_EQ(decode(good, t, good.size()), LIMIT_EXCEEDED) << "decoded cells over the limit";

  struct Patch {
    const char* what;
    size_t at;
    uint32_t value;
    int want;
  };
  // Offsets: version 0, magic 4, cols 8, rows 10; the title's length is
  // found before its text.
  size_t title_at = good.find(std::string("\x05\x00\x00\x00title", 9));
  ASSERT_NE(title_at, std::string::npos);
  // Columns and rows are 16-bit neighbours under one patch, so 0x00080000 keeps the 8 rows and
  // sets the columns to 0. A title length of 100000 only runs past the input, but 0xfffffff0 has
  // to be caught by the limit first.
  const Patch patches[] = {
      {"future version", 0, 4, INVALID_VALUE},
      {"version zero", 0, 0, INVALID_VALUE},
      {"magic", 4, 0x12345678, INVALID_VALUE},
      {"no columns", 8, 0x00080000, INVALID_VALUE},
      {"too many columns", 8, 0x00080000 | 5000, INVALID_VALUE},
      {"title longer than the input", title_at, 100000, INVALID_VALUE},
      {"title longer than the limit", title_at, 0xfffffff0u, LIMIT_EXCEEDED},
  };
  for (const Patch& p : patches) {
    std::string bad = good;
    put_u32(bad, p.at, p.value);
    EXPECT_EQ(decode(bad, t), p.want) << p.what;
  }
}

TEST(Snapshot, ThousandsOfMutatedSnapshotsNeverCrash) {
  std::string good = sample_snapshot();
  // The fixed seed gives the same edits on each run, so a failure can be repeated.
  std::mt19937 rng(20261215);
  int decoded = 0, refused = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string bad = good;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % bad.size();
      switch (rng() % 6) {
        case 0: bad[at] = static_cast<char>(bad[at] ^ (1 << (rng() % 8))); break;
        case 1: bad[at] = static_cast<char>(rng()); break;
        case 2: bad.resize(at); break;
        case 3: bad.insert(at, 1, static_cast<char>(rng())); break;
        case 4: bad.erase(at, 1 + rng() % 8); break;
        case 5:
          // Half of these writes are the largest 32-bit value; the others stay below 70000 and so
          // reach just past 16 bits. Too close to the end, nothing is written.
          if (at + 4 <= bad.size()) put_u32(bad, at, rng() % 2 ? 0xffffffffu : rng() % 70000);
          break;
      }
      // A cut at 0 leaves nothing to edit, and rng() % bad.size() would then divide by zero. The
      // empty input still goes to the decoder.
      if (bad.empty()) break;
    }
    TerminalPtr t;
    int rc = decode(bad, t, 1 << 24);
    ASSERT_TRUE(rc == SUCCESS || rc == INVALID_VALUE || rc == LIMIT_EXCEEDED) << rc;
    if (rc == SUCCESS) {
      // Whatever decoded is a working terminal.
      ++decoded;
      ASSERT_EQ(write(t.get(), colourful_lines(5) + "\x1b[?1049l\x1b[5;5Hz"), SUCCESS);
      test::format(t.get(), FORMAT_VT, false);
      snapshot(t.get());
    } else {
      ++refused;
    }
  }
  EXPECT_GT(refused, 1000);
}

// Editing this text changes nothing in the checked-in files until a fixture is written anew.
const char* fixture_stream =
    "\x1b]2;fixture title\x07\x1b]7;file://host/srv/fixture%20dir\x1b\\"
    "\x1b[1mbold\x1b[0m \x1b[2;3mfaint italic\x1b[0m \x1b[4:3;38;5;196mcurly\x1b[0m "
    "\x1b[38;2;1;2;3;48;5;17mrgb\x1b[0m \x1b[7;9;53minv\x1b[0m\r\n"
    "\xe4\xb8\xad\xe6\x96\x87 e\xcc\x81 wide and combining\r\n";

std::string fixture_terminal_bytes() {
  std::string s = fixture_stream;
  for (int i = 0; i < 30; ++i) s += "history " + std::to_string(i) + " \x1b[3" + std::to_string(i % 8) + "mx\x1b[0m\r\n";
  s += "\x1b[?1h\x1b[?2004h\x1b=\x1b[3;9r\x1b[5;2H\x1b[1;32m\x1b]2;unfinished";
  return s;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A snapshot written by the first build of the format stays decodable: it
// crosses in-place upgrades to every later build.
TEST(Snapshot, CheckedInVersionOneSnapshotStillDecodes) {
  std::string dir = std::string(FERROWLIGHT_SOURCE_DIR) + "/libs/vt/testdata/";
  // Each ofstream is a temporary that closes at the end of its statement, so the read below sees
  // the whole file.
  if (std::getenv("FERROWLIGHT_VT_WRITE_FIXTURE")) {
    auto t = make_terminal(40, 10);
    write(t.get(), fixture_terminal_bytes());
    std::ofstream(dir + "snapshot-v1.bin", std::ios::binary) << snapshot(t.get());
    std::ofstream(dir + "snapshot-v1.txt", std::ios::binary) << observe(t.get());
  }
  std::string bytes = read_file(dir + "snapshot-v1.bin");
  ASSERT_FALSE(bytes.empty());
  // Also catches a file that was rewritten by an encoder of a later version.
  ASSERT_EQ(bytes.substr(0, 4), std::string("\x01\x00\x00\x00", 4)) << "the version comes first";
  TerminalPtr t;
  ASSERT_EQ(decode(bytes, t), SUCCESS);
  EXPECT_EQ(observe(t.get()), read_file(dir + "snapshot-v1.txt"));
  // The title was still open in the snapshot, so finishing it shows that the held bytes were
  // restored.
  write(t.get(), " done\x07");
  String s{};
  terminal_get(t.get(), TERMINAL_DATA_TITLE, &s);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.ptr), s.len), "unfinished done");
}


// The painter's state as the second build of the format wrote it: scroll
// region, origin, charsets, tab stops, palette, pending wrap and the
// alternate screen over a primary with history.
std::string version_two_bytes() {
  std::string s = fixture_terminal_bytes();
  // The bytes so far end inside a title, so this starts with a complete one. The final x lands in
  // column 40, the last one, and leaves the wrap pending.
  s += "\x1b]2;t\x07\x1b[r\x1b[?1049h\x1b[3g\x1b[1;5H\x1bH\x1b[1;13H\x1bH\x1b(0\x1b)B\x0e\x0f"
       "\x1b]4;1;rgb:12/34/56\x1b\\\x1b[?1004h\x1b[?1006h\x1b[?1002h\x1b[4 q\x1b[2;9r\x1b[?6h"
       "\x1b[1;1Hlqqk\x1b[8;40Hx";
  return s;
}

TEST(Snapshot, CheckedInVersionTwoSnapshotStillDecodes) {
  std::string dir = std::string(FERROWLIGHT_SOURCE_DIR) + "/libs/vt/testdata/";
  if (std::getenv("FERROWLIGHT_VT_WRITE_FIXTURE_V2")) {
    auto t = make_terminal(40, 10);
    write(t.get(), version_two_bytes());
    std::ofstream(dir + "snapshot-v2.bin", std::ios::binary) << snapshot(t.get());
    std::ofstream(dir + "snapshot-v2.txt", std::ios::binary) << observe(t.get());
  }
  std::string bytes = read_file(dir + "snapshot-v2.bin");
  ASSERT_FALSE(bytes.empty());
  ASSERT_EQ(bytes.substr(0, 4), std::string("\x02\x00\x00\x00", 4)) << "the version comes first";
  TerminalPtr t;
  ASSERT_EQ(decode(bytes, t), SUCCESS);
  EXPECT_EQ(observe(t.get()), read_file(dir + "snapshot-v2.txt"));
  // What the repaint reads of it, beyond the observed text and modes.
  bool wrap = false;
  ASSERT_EQ(terminal_get(t.get(), TERMINAL_DATA_PENDING_WRAP, &wrap), SUCCESS);
  EXPECT_TRUE(wrap);
  ScrollRegion region{};
  ASSERT_EQ(terminal_get(t.get(), TERMINAL_DATA_SCROLL_REGION, &region), SUCCESS);
  // CSI 2 ; 9 r counts from 1 and includes row 9; here top counts from 0 and bottom is one past
  // the last row.
  EXPECT_EQ(region.top, 1);
  EXPECT_EQ(region.bottom, 9);
  Charsets cs{};
  ASSERT_EQ(terminal_get(t.get(), TERMINAL_DATA_CHARSETS, &cs), SUCCESS);
  EXPECT_EQ(cs.g[0], CHARSET_DEC_SPECIAL);
  EXPECT_EQ(cs.gl, 0);
  // Stops were set at columns 5 and 13, which are 4 and 12 counted from 0. Column 8, a usual
  // default stop, must be clear after CSI 3 g.
  for (uint16_t col : {0, 4, 8, 12}) {
    TabStop stop{col, false};
    ASSERT_EQ(terminal_get(t.get(), TERMINAL_DATA_TAB_STOP, &stop), SUCCESS);
    EXPECT_EQ(stop.set, col == 4 || col == 12) << col;
  }
  int style = 0;
  ASSERT_EQ(terminal_get(t.get(), TERMINAL_DATA_CURSOR_STYLE, &style), SUCCESS);
  EXPECT_EQ(style, 4);
  // Starts as true, so the check below passes only if terminal_get writes false.
  TerminalModeConfig blink{12, true};
  ASSERT_EQ(terminal_get(t.get(), TERMINAL_DATA_MODE, &blink), SUCCESS);
  EXPECT_FALSE(blink.value) << "version two had no blink bit";
}


TEST(Snapshot, VersionThreeKeepsTheCursorBlinkMode) {
  for (bool on : {false, true}) {
    auto t = make_terminal(20, 4);
    write(t.get(), on ? "\x1b[?12h" : "\x1b[?12h\x1b[?12l");
    std::string bytes = snapshot(t.get());
    ASSERT_EQ(bytes.substr(0, 4), std::string("\x03\x00\x00\x00", 4));
    TerminalPtr back;
    ASSERT_EQ(decode(bytes, back), SUCCESS);
    TerminalModeConfig blink{12, !on};
    ASSERT_EQ(terminal_get(back.get(), TERMINAL_DATA_MODE, &blink), SUCCESS);
    EXPECT_EQ(blink.value, on);
  }
}

}  // namespace
}  // namespace vt
