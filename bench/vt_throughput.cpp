// Throughput of the terminal emulator on mixed program output.
//
//   vt_throughput [--mb N] [--ascii] [--write FILE]
//   vt_throughput --history-memory [--write FILE]
//   vt_throughput --snapshot [--runs N]
//
// Feeds N MB (default 50) of generated output (SGR-heavy, plain ASCII and
// UTF-8 wide text, in runs; with --ascii plain ASCII words only) to a 120x40
// terminal with the session's scrollback limits, in 4 KiB pieces as a PTY
// reader hands them over, and prints MB/s (by the clock and by the CPU
// time the feeding thread used). --write also saves the bytes, for
// the tmux comparison (vt_throughput_tmux.sh). --history-memory instead
// fills 10,000 rows of 120-column history (coloured words, every row full)
// and prints how much the resident set grew. --snapshot fills the same
// history and times encoding and decoding its snapshot, as an upgrade does
// for every session: the first run and the best of N (default 20).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <string>

#include "vt/vt.hpp"

namespace {

std::string generate(size_t bytes, bool ascii_only) {
  std::mt19937 rng(42);
  std::string out;
  out.reserve(bytes + 4096);
  static const char* words[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "build",
                                "error:", "warning", "src/main.cpp:42:", "ok", "PASS", "FAIL", "0x7f3a"};
  static const char* wide[] = {"\xe4\xb8\xad", "\xe6\x96\x87", "\xe5\xad\x97", "\xe6\xbc\xa2", "\xed\x95\x9c",
                               "\xea\xb8\x80", "\xe3\x81\x82", "\xe3\x82\xab"};
  while (out.size() < bytes) {
    int kind = ascii_only ? 1 : static_cast<int>(rng() % 3);
    int lines = 20 + static_cast<int>(rng() % 40);
    for (int l = 0; l < lines; ++l) {
      size_t width = 0, target = 20 + rng() % 100;
      while (width < target) {
        if (kind == 0) {
          // SGR-heavy: a colour and attributes for every word.
          out += "\x1b[";
          out += std::to_string(rng() % 2);
          out += ";3" + std::to_string(rng() % 8);
          if (rng() % 4 == 0) out += ";48;5;" + std::to_string(rng() % 256);
          if (rng() % 8 == 0) out += ";38;2;" + std::to_string(rng() % 256) + ";10;200";
          out += "m";
          const char* w = words[rng() % std::size(words)];
          out += w;
          out += "\x1b[0m ";
          width += std::strlen(w) + 1;
        } else if (kind == 1) {
          const char* w = words[rng() % std::size(words)];
          out += w;
          out += ' ';
          width += std::strlen(w) + 1;
        } else {
          out += wide[rng() % std::size(wide)];
          width += 2;
          if (rng() % 6 == 0) {
            out += " e\xcc\x81 ";
            width += 3;
          }
        }
      }
      out += "\r\n";
    }
  }
  out.resize(bytes);
  return out;
}

// 10,000 full 120-column rows, one coloured word in four, then the screen.
std::string history_rows() {
  static const char* words[] = {"alpha", "beta", "gamma", "delta", "src/x.cpp:12:", "error:", "ok", "0x7f3a"};
  std::string out;
  for (int i = 0; i < 10000 + 40; ++i) {
    size_t width = 0;
    for (int w = 0; width < 120; ++w) {
      std::string word = words[(i + w) % std::size(words)];
      if (width + word.size() + 1 > 120) word = std::string(120 - width - 1, '-');
      bool colour = w % 4 == 0;
      if (colour) out += "\x1b[3" + std::to_string(1 + w % 6) + "m";
      out += word;
      if (colour) out += "\x1b[0m";
      out += width + word.size() + 1 < 120 ? " " : "|";
      width += word.size() + 1;
    }
    out += "\r\n";
  }
  return out;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// A 120x40 terminal with room for 20,000 rows of history, fed `data`;
// empty when it cannot be made or fed.
vt::TerminalPtr terminal_holding(const std::string& data) {
  vt::Terminal* raw = nullptr;
  if (vt::terminal_new(&raw, 120, 40) != vt::SUCCESS) return nullptr;
  vt::TerminalPtr t(raw);
  uint64_t rows = 20000, bytes = 64u << 20;
  vt::terminal_set(t.get(), vt::TERMINAL_OPT_SCROLLBACK_ROWS, &rows);
  vt::terminal_set(t.get(), vt::TERMINAL_OPT_SCROLLBACK_BYTES, &bytes);
  if (vt::terminal_vt_write(t.get(), reinterpret_cast<const uint8_t*>(data.data()), data.size()) != vt::SUCCESS)
    return nullptr;
  return t;
}

int history_memory(const char* write_to) {
  std::string data = history_rows();
  if (write_to) std::ofstream(write_to, std::ios::binary) << data;
  long before = rss_kib();
  vt::TerminalPtr t = terminal_holding(data);
  if (!t) return 1;
  long after = rss_kib();
  uint64_t history = 0;
  vt::terminal_get(t.get(), vt::TERMINAL_DATA_SCROLLBACK_ROWS, &history);
  std::printf("vt: %llu rows of history, resident set grew by %ld KiB\n",
              static_cast<unsigned long long>(history), after - before);
  return 0;
}

// The first run (memory fresh to the process, as after an upgrade) and the
// best of `runs`, in milliseconds; negative when `f` fails.
struct Times {
  double first = -1, best = -1;
};
Times time_ms(int runs, const auto& f) {
  Times t;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (!f()) return Times{};
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (i == 0) t.first = t.best = ms;
    t.best = std::min(t.best, ms);
  }
  return t;
}

int snapshot_bench(int runs) {
  std::string data = history_rows();
  vt::TerminalPtr t = terminal_holding(data);
  if (!t) return 1;
  // Encoding is timed on its own: the pieces are only counted.
  size_t encoded = 0;
  auto count = [](void* out, const uint8_t*, size_t n) {
    *static_cast<size_t*>(out) += n;
    return 0;
  };
  Times encode = time_ms(runs, [&] {
    encoded = 0;
    return vt::terminal_snapshot_write(t.get(), count, &encoded) == vt::SUCCESS;
  });
  std::string snap;
  auto append = [](void* out, const uint8_t* p, size_t n) {
    static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(p), n);
    return 0;
  };
  if (vt::terminal_snapshot_write(t.get(), append, &snap) != vt::SUCCESS || snap.size() != encoded) return 1;
  Times decode = time_ms(runs, [&] {
    vt::SnapshotDecoder* d = nullptr;
    if (vt::snapshot_decoder_new(&d, reinterpret_cast<const uint8_t*>(snap.data()), snap.size(), 0) != vt::SUCCESS)
      return false;
    vt::SnapshotDecoderPtr decoder(d);
    vt::Terminal* out = nullptr;
    if (vt::snapshot_decode_terminal(decoder.get(), &out) != vt::SUCCESS) return false;
    vt::TerminalPtr decoded(out);
    return true;
  });
  if (encode.first < 0 || decode.first < 0) return 1;
  uint64_t history = 0;
  vt::terminal_get(t.get(), vt::TERMINAL_DATA_SCROLLBACK_ROWS, &history);
  std::printf(
      "vt snapshot: %llu rows of history, %zu bytes: encode %.2f ms first, %.2f ms best; decode %.2f ms first, "
      "%.2f ms best (of %d)\n",
      static_cast<unsigned long long>(history), snap.size(), encode.first, encode.best, decode.first, decode.best, runs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = 50;
  const char* write_to = nullptr;
  bool memory = false, ascii = false, snapshot = false;
  int runs = 20;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--history-memory")) {
      memory = true;
    } else if (!std::strcmp(argv[i], "--snapshot")) {
      snapshot = true;
    } else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--ascii")) {
      ascii = true;
    } else if (!std::strcmp(argv[i], "--mb") && i + 1 < argc) {
      mb = std::strtoul(argv[++i], nullptr, 10);
    } else if (!std::strcmp(argv[i], "--write") && i + 1 < argc) {
      write_to = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: vt_throughput [--mb N [--ascii] | --history-memory] [--write FILE]\n"
                   "       vt_throughput --snapshot [--runs N]\n");
      return 2;
    }
  }
  if (memory) return history_memory(write_to);
  if (snapshot) return snapshot_bench(runs);
  std::string data = generate(mb << 20, ascii);
  if (write_to) std::ofstream(write_to, std::ios::binary) << data;

  vt::Terminal* raw = nullptr;
  if (vt::terminal_new(&raw, 120, 40) != vt::SUCCESS) return 1;
  vt::TerminalPtr t(raw);
  // The limits every session sets.
  uint64_t recorded = 1 << 20, rows = 20000, bytes = 64u << 20;
  vt::terminal_set(t.get(), vt::TERMINAL_OPT_RECORDED_OUTPUT_LIMIT, &recorded);
  vt::terminal_set(t.get(), vt::TERMINAL_OPT_SCROLLBACK_ROWS, &rows);
  vt::terminal_set(t.get(), vt::TERMINAL_OPT_SCROLLBACK_BYTES, &bytes);

  auto start = std::chrono::steady_clock::now();
  double cpu_start = thread_cpu_seconds();
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  for (size_t off = 0; off < data.size(); off += 4096) {
    size_t n = std::min<size_t>(4096, data.size() - off);
    if (vt::terminal_vt_write(t.get(), p + off, n) != vt::SUCCESS) return 1;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = thread_cpu_seconds() - cpu_start;
  uint64_t history = 0;
  vt::terminal_get(t.get(), vt::TERMINAL_DATA_SCROLLBACK_ROWS, &history);
  // The rate by the thread's own CPU time as well: on a loaded machine the
  // clock also counts the time the thread waited for a CPU.
  std::printf("vt%s: %zu MB in %.2f s = %.1f MB/s (history %llu rows; %.1f MB/s of CPU time)\n",
              ascii ? " (plain ASCII)" : "", mb, secs, static_cast<double>(mb) / secs,
              static_cast<unsigned long long>(history), static_cast<double>(mb) / cpu);
  return 0;
}
