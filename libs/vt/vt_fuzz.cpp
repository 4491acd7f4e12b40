// Bounded fuzz runs of the terminal, built with ASan and UBSan:
//
//   vt_fuzz [--seconds N] [--seed S]
//
// Half the time goes to random output (bytes biased towards sequences, cut
// at random points, with resizes, snapshots and renders between writes),
// half to mutated snapshots (version 1 fixture and fresh ones of the current version)
// that must be refused or decode to a working terminal. Any fault aborts.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "vt/terminal.hpp"
#include "vt/test_util.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Fragments of terminal input: sequence openers and terminators, lone control bytes, wide and
// combining characters, and bytes that are not valid UTF-8. Entries such as "?1049h" are only the
// tail of a sequence and take effect when "\x1b[" happens to be drawn just before. Literals such
// as "\x1b" "7" are split because a hex escape swallows following hex digits, so "\x1b7" would be
// read as one escape.
const char* const fuzz_pieces[] = {
    "\x1b[", "\x1b]", "\x1bP", "\x1b_", "\x1b^", "\x1bX", "\x1b\\", "\x07", "\x1b", ";", ":", "?", ">", "=",
    "$", "!", " ", "\r\n", "\n", "\t", "\x08", "\x0e", "\x0f", "\x18", "\x1a", "\xc2\x9b", "\xc2\x9d",
    "\xc2\x9c", "\xc2\x90", "\xe4\xb8\xad", "e\xcc\x81", "\xf0\x9f\x98\x80", "\xed\xa0\x80", "\xff",
    "\x1b(0", "\x1b)0", "\x1b*0", "\x1b+A", "\x1bN", "\x1bO", "\x1bn", "\x1bo", "\x1b#8", "\x1b" "7",
    "\x1b" "8", "\x1b" "c", "\x1b" "D", "\x1b" "E", "\x1bH", "\x1bM", "?1049h", "?1049l", "?47h", "?69h", "?6h",
    "?7l", "?7h", "4h", "20h", "!p", "8;;http://x\x07", "4;1;?\x07", "4;2;#123456\x07", "104\x07",
    "0;title\x07", "7;file://h/p\x07", "58:2::1:2:3m", "38;5;200m", "48;2;1;2;3m", "4:3m",
};
// Bytes that can end a control sequence. The array also holds the terminating NUL, hence the minus
// one where it is indexed.
const char finals[] = "@ABCDEFGHIJKLMPSTXZ`abcdefghlmnpqrstu";

// Joins 1 to 400 random draws. Cases 4 and 5 share the default branch, so about a third of the
// draws are plain lowercase letters that give the sequences some text to act on.
std::string random_output(std::mt19937& rng) {
  std::string s;
  size_t n = 1 + rng() % 400;
  for (size_t i = 0; i < n; ++i) {
    switch (rng() % 6) {
      case 0: s += fuzz_pieces[rng() % std::size(fuzz_pieces)]; break;
      // Numbers serve as sequence parameters: mostly 0 to 29, near the screen sizes in use, but a
      // quarter of the time up to 69999, which no longer fits 16 bits.
      case 1: s += std::to_string(rng() % (rng() % 4 == 0 ? 70000 : 30)); break;
      case 2: s += finals[rng() % (sizeof finals - 1)]; break;
      case 3: s += static_cast<char>(rng()); break;
      default: s += static_cast<char>('a' + rng() % 26); break;
    }
  }
  return s;
}

// Reads the terminal through its formatter and its render interface and throws the results away.
// The point is that the reads run at all, so that the sanitizers can see them.
void exercise(vt::Terminal* t, std::mt19937& rng) {
  vt::test::format(t, vt::FORMAT_VT, rng() % 2, rng() % 2);
  vt::RenderState* rs = nullptr;
  vt::RowIterator* it = nullptr;
  vt::RowCells* cells = nullptr;
  vt::render_state_new(&rs);
  vt::render_state_row_iterator_new(&it);
  vt::render_state_row_cells_new(&cells);
  // The smart pointers take ownership of the three handles, which are released on return. The raw
  // pointers stay in use for the calls below.
  vt::RenderStatePtr a(rs);
  vt::RowIteratorPtr b(it);
  vt::RowCellsPtr c(cells);
  vt::render_state_update(rs, t);
  vt::render_state_get(rs, vt::RENDER_STATE_DATA_ROW_ITERATOR, &it);
  while (vt::render_state_row_iterator_next(it)) {
    vt::render_state_row_get(it, vt::ROW_DATA_CELLS, &cells);
    while (vt::render_state_row_cells_next(cells)) {
      uint8_t buf[64];
      vt::GraphemeBuf g{buf, sizeof buf, 0};
      vt::render_state_row_cells_get(cells, vt::CELL_DATA_GRAPHEME, &g);
      // The buffer description is set afresh so that the hyperlink read does not start from what
      // the grapheme read left in it.
      g = {buf, sizeof buf, 0};
      vt::render_state_row_cells_get(cells, vt::CELL_DATA_HYPERLINK, &g);
      vt::ColorRgb rgb;
      vt::render_state_row_cells_get(cells, vt::CELL_DATA_FG_COLOR, &rgb);
    }
  }
}

// Scrolling and compaction skip a row's cells from `used` on: they must be
// default blanks whatever wrote the row.
void check_rows(const vt::Terminal* t) {
  // Both screens are checked, since writes can switch between them and the one not showing keeps
  // its rows.
  for (const auto* screen : {&t->primary, &t->alt})
    for (const vt::detail::Row& row : *screen)
      for (size_t i = row.used_cells(); i < row.cells.size(); ++i)
        if (!(row.cells[i] == vt::detail::GridCell{})) {
          std::fprintf(stderr, "a cell past a row's used end is not blank\n");
          std::abort();
        }
}

// Random output in random pieces; returns the number of writes.
size_t fuzz_output(std::mt19937& rng, Clock::time_point until) {
  size_t writes = 0;
  // The deadline is looked at only between terminals, so a run can go past it by the 30 rounds of
  // the last one.
  while (Clock::now() < until) {
    auto t = vt::test::make_terminal(static_cast<uint16_t>(1 + rng() % 40), static_cast<uint16_t>(1 + rng() % 12));
    // Small limits, 16 to 315 for recorded output and 0 to 49 scrollback rows, are reached within
    // a few writes, so the trimming paths run often.
    uint64_t limit = 16 + rng() % 300, rows = rng() % 50;
    vt::terminal_set(t.get(), vt::TERMINAL_OPT_RECORDED_OUTPUT_LIMIT, &limit);
    vt::terminal_set(t.get(), vt::TERMINAL_OPT_SCROLLBACK_ROWS, &rows);
    for (int round = 0; round < 30; ++round) {
      std::string s = random_output(rng);
      for (size_t off = 0; off < s.size();) {
        // A piece is at least one byte and at most what is left, so the loop ends exactly at the
        // string's end. Cuts fall inside sequences and UTF-8 characters, which the terminal must
        // carry over to the next write.
        size_t n = 1 + rng() % (s.size() - off);
        if (vt::terminal_vt_write(t.get(), reinterpret_cast<const uint8_t*>(s.data() + off), n) != vt::SUCCESS) {
          std::fprintf(stderr, "a write failed\n");
          std::abort();
        }
        off += n;
        ++writes;
        check_rows(t.get());
      }
      // Values 3 and 4 do nothing, so two rounds in five go straight on to more output.
      switch (rng() % 5) {
        case 0:
          vt::terminal_resize(t.get(), static_cast<uint16_t>(1 + rng() % 40), static_cast<uint16_t>(1 + rng() % 12),
                              0, 0);
          break;
        case 1: {
          vt::TerminalPtr back;
          int rc = vt::test::decode(vt::test::snapshot(t.get()), back);
          if (rc != vt::SUCCESS) {
            std::fprintf(stderr, "our own snapshot did not decode: %s\n", vt::result_text(rc));
            std::abort();
          }
          // Later rounds continue on the decoded terminal, so state that the snapshot lost or bent
          // can still show up as a fault.
          t = std::move(back);
          break;
        }
        case 2: exercise(t.get(), rng); break;
        default: break;
      }
      check_rows(t.get());
    }
  }
  return writes;
}

// Overwrites four bytes in little-endian order: 69999 is 0x1116f and becomes 6f 11 01 00. The
// caller must make sure that at + 4 does not pass the end.
void put_u32(std::string& s, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) s[at + k] = static_cast<char>(v >> (8 * k));
}

// Returns the number of mutated snapshots tried. Building the seeds counts against the deadline
// too.
size_t fuzz_snapshots(std::mt19937& rng, Clock::time_point until) {
  std::vector<std::string> seeds;
  std::ifstream in(std::string(FERROWLIGHT_SOURCE_DIR) + "/libs/vt/testdata/snapshot-v1.bin", std::ios::binary);
  // A fixture that cannot be opened gives an empty seed, which aborts the run below as soon as it
  // is picked.
  seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  for (int i = 0; i < 4; ++i) {
    auto t = vt::test::make_terminal(static_cast<uint16_t>(5 + rng() % 30), static_cast<uint16_t>(2 + rng() % 8));
    for (int k = 0; k < 20; ++k) {
      std::string s = random_output(rng);
      vt::terminal_vt_write(t.get(), reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
    seeds.push_back(vt::test::snapshot(t.get()));
  }
  size_t decoded = 0, tried = 0;
  while (Clock::now() < until) {
    std::string bad = seeds[rng() % seeds.size()];
    if (bad.empty()) std::abort();
    int edits = 1 + static_cast<int>(rng() % 4);
    // Truncating at 0 or erasing can leave nothing, and the next edit would then take a remainder
    // by zero, so the loop stops on an empty string.
    for (int e = 0; e < edits && !bad.empty(); ++e) {
      size_t at = rng() % bad.size();
      switch (rng() % 6) {
        case 0: bad[at] = static_cast<char>(bad[at] ^ (1 << (rng() % 8))); break;
        case 1: bad[at] = static_cast<char>(rng()); break;
        case 2: bad.resize(at); break;
        case 3: bad.insert(at, 1, static_cast<char>(rng())); break;
        case 4: bad.erase(at, 1 + rng() % 8); break;
        case 5:
          // All ones, or a value below 70000, is meant to land on a count or length field.
          // Positions with fewer than four bytes left are skipped.
          if (at + 4 <= bad.size()) put_u32(bad, at, rng() % 2 ? 0xffffffffu : rng() % 70000);
          break;
      }
    }
    ++tried;
    vt::TerminalPtr t;
    int rc = vt::test::decode(bad, t, 1 << 24);
    // A mutation may still decode. The result must then take output, a resize, a full read and a
    // new snapshot like any other terminal.
    if (rc == vt::SUCCESS) {
      ++decoded;
      std::string more = random_output(rng);
      vt::terminal_vt_write(t.get(), reinterpret_cast<const uint8_t*>(more.data()), more.size());
      check_rows(t.get());
      vt::terminal_resize(t.get(), static_cast<uint16_t>(1 + rng() % 30), static_cast<uint16_t>(1 + rng() % 10), 0, 0);
      check_rows(t.get());
      exercise(t.get(), rng);
      vt::test::snapshot(t.get());
    } else if (rc != vt::INVALID_VALUE && rc != vt::LIMIT_EXCEEDED) {
      // Damaged input may be refused only as an invalid value or for exceeding a limit. Another
      // code counts as a fault.
      std::fprintf(stderr, "unexpected result %d\n", rc);
      std::abort();
    }
  }
  std::printf("snapshots: %zu mutated, %zu decoded\n", tried, decoded);
  return tried;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  unsigned seed = std::random_device{}();
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc) {
      seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: vt_fuzz [--seconds N] [--seed S]\n");
      return 2;
    }
  }
  std::printf("seed %u\n", seed);
  // Flushed before the fuzzing starts, since an abort can end the process with buffered output
  // unwritten, and the seed is needed to repeat the run.
  std::fflush(stdout);
  std::mt19937 rng(seed);
  auto half = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds / 2));
  size_t writes = fuzz_output(rng, Clock::now() + half);
  std::printf("output: %zu writes\n", writes);
  size_t tried = fuzz_snapshots(rng, Clock::now() + half);
  // A run that did no work in either half is a failure, so --seconds 0 exits with 1.
  return writes > 0 && tried > 0 ? 0 : 1;
}
