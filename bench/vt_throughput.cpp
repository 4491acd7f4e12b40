// Throughput of the terminal emulator on mixed program output.
//
//   vt_throughput [--mb N] [--ascii] [--write FILE]
//   vt_throughput --history-memory [--write FILE]
//
// Feeds N MB (default 50) of generated output (SGR-heavy, plain ASCII and
// UTF-8 wide text, in runs; with --ascii plain ASCII words only) to a 120x40
// terminal with the session's scrollback limits, in 4 KiB pieces as a PTY
// reader hands them over, and prints MB/s. --write also saves the bytes, for
// the tmux comparison (vt_throughput_tmux.sh). --history-memory instead
// fills 10,000 rows of 120-column history (coloured words, every row full)
// and prints how much the resident set grew.
#include <chrono>
#include <cstdio>
#include <cstring>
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

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

int history_memory(const char* write_to) {
  std::string data = history_rows();
  if (write_to) std::ofstream(write_to, std::ios::binary) << data;
  long before = rss_kib();
  vt::Terminal* raw = nullptr;
  if (vt::terminal_new(&raw, 120, 40) != vt::SUCCESS) return 1;
  vt::TerminalPtr t(raw);
  uint64_t rows = 20000, bytes = 64u << 20;
  vt::terminal_set(t.get(), vt::TERMINAL_OPT_SCROLLBACK_ROWS, &rows);
  vt::terminal_set(t.get(), vt::TERMINAL_OPT_SCROLLBACK_BYTES, &bytes);
  if (vt::terminal_vt_write(t.get(), reinterpret_cast<const uint8_t*>(data.data()), data.size()) != vt::SUCCESS)
    return 1;
  long after = rss_kib();
  uint64_t history = 0;
  vt::terminal_get(t.get(), vt::TERMINAL_DATA_SCROLLBACK_ROWS, &history);
  std::printf("vt: %llu rows of history, resident set grew by %ld KiB\n",
              static_cast<unsigned long long>(history), after - before);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = 50;
  const char* write_to = nullptr;
  bool memory = false, ascii = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--history-memory")) {
      memory = true;
    } else if (!std::strcmp(argv[i], "--ascii")) {
      ascii = true;
    } else if (!std::strcmp(argv[i], "--mb") && i + 1 < argc) {
      mb = std::strtoul(argv[++i], nullptr, 10);
    } else if (!std::strcmp(argv[i], "--write") && i + 1 < argc) {
      write_to = argv[++i];
    } else {
      std::fprintf(stderr, "usage: vt_throughput [--mb N [--ascii] | --history-memory] [--write FILE]\n");
      return 2;
    }
  }
  if (memory) return history_memory(write_to);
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
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  for (size_t off = 0; off < data.size(); off += 4096) {
    size_t n = std::min<size_t>(4096, data.size() - off);
    if (vt::terminal_vt_write(t.get(), p + off, n) != vt::SUCCESS) return 1;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  uint64_t history = 0;
  vt::terminal_get(t.get(), vt::TERMINAL_DATA_SCROLLBACK_ROWS, &history);
  std::printf("vt%s: %zu MB in %.2f s = %.1f MB/s (history %llu rows)\n", ascii ? " (plain ASCII)" : "", mb, secs,
              static_cast<double>(mb) / secs, static_cast<unsigned long long>(history));
  return 0;
}
