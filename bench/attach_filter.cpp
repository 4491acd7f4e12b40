// The attached client's request filter on the output path: plain text and
// colour-heavy output through QueryFilter::filter, against only copying the
// same chunks (what the client does with every chunk anyway). Prints MB/s
// of the copy, of the filter alone (its own calls timed) and of both, and
// the ratio of both to the copy; then the session's emulator on the same
// chunks, and the filter's time as a share of the emulator's (both read
// every byte of the output on its way to an attached terminal).
//
//   attach_filter [MiB per workload, default 256]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "screen/query_filter.hpp"
#include "vt/vt.hpp"

using Clock = std::chrono::steady_clock;

namespace {

std::string plain_chunk() {
  std::string s;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  unsigned x = 12345;
  while (s.size() < 16384) {
    for (int i = 0; i < 76; ++i) s += alphabet[(x = x * 1103515245 + 12345) >> 26];
    s += "\r\n";
  }
  return s;
}

std::string colour_chunk() {
  std::string s;
  for (int i = 0; s.size() < 16384; ++i)
    s += "\x1b[0m\x1b[01;34mdirectory" + std::to_string(i) + "\x1b[0m  \x1b[01;32mscript.sh\x1b[0m  file.txt\r\n";
  return s;
}

struct Rates {
  double all = 0;     // copy and filter
  double filter = 0;  // the filter's calls alone
};

Rates run(const std::vector<uint8_t>& chunk, size_t total, bool filter) {
  zezozuzizovu::QueryFilter f;
  std::vector<uint8_t> data;
  size_t kept = 0;
  Clock::duration filtering{};
  auto start = Clock::now();
  for (size_t done = 0; done < total; done += chunk.size()) {
    data.assign(chunk.begin(), chunk.end());
    if (filter) {
      const auto before = Clock::now();
      f.filter(data);
      filtering += Clock::now() - before;
    }
    kept += data.size();
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (kept == 0) std::puts("");
  const double mb = static_cast<double>(total) / 1e6;
  return {mb / secs, filter ? mb / std::chrono::duration<double>(filtering).count() : 0};
}

// MB/s of a 120x40 emulator with a session's history taking the chunks.
double engine(const std::vector<uint8_t>& chunk, size_t total) {
  vt::Terminal* raw = nullptr;
  if (vt::terminal_new(&raw, 120, 40) != vt::SUCCESS) std::abort();
  vt::TerminalPtr t(raw);
  uint64_t rows = 20000;
  vt::terminal_set(raw, vt::TERMINAL_OPT_SCROLLBACK_ROWS, &rows);
  auto start = Clock::now();
  for (size_t done = 0; done < total; done += chunk.size()) vt::terminal_vt_write(raw, chunk.data(), chunk.size());
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(total) / secs / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  size_t total = mib << 20;
  for (auto [name, text] : {std::pair{"plain", plain_chunk()}, std::pair{"colour", colour_chunk()}}) {
    const std::vector<uint8_t> chunk(text.begin(), text.end());
    // Best of three, interleaved, after one warm-up of each.
    run(chunk, total / 8, false);
    run(chunk, total / 8, true);
    Rates copy, filtered;
    double emulator = 0;
    for (int i = 0; i < 3; ++i) {
      emulator = std::max(emulator, engine(chunk, total / 4));
      copy.all = std::max(copy.all, run(chunk, total, false).all);
      const Rates r = run(chunk, total, true);
      filtered.all = std::max(filtered.all, r.all);
      filtered.filter = std::max(filtered.filter, r.filter);
    }
    std::printf("%-7s copy %8.0f MB/s  filter alone %8.0f MB/s  copy+filter %8.0f MB/s  ratio %.2f\n", name, copy.all,
                filtered.filter, filtered.all, filtered.all / copy.all);
    std::printf("%-7s emulator %8.0f MB/s  filter's share of its time %.1f%%\n", name, emulator,
                100 * emulator / filtered.filter);
  }
}
