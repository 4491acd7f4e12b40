// The attached client's request filter on the output path: plain text and
// colour-heavy output through QueryFilter::filter, against only copying the
// same chunks (what the client does with every chunk anyway). Prints MB/s
// of both and their ratio.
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

double run(const std::string& chunk, size_t total, bool filter) {
  zezozuzizovu::QueryFilter f;
  std::vector<uint8_t> data;
  size_t kept = 0;
  auto start = Clock::now();
  for (size_t done = 0; done < total; done += chunk.size()) {
    data.assign(chunk.begin(), chunk.end());
    if (filter) f.filter(data);
    kept += data.size();
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (kept == 0) std::puts("");
  return static_cast<double>(total) / secs / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  size_t total = mib << 20;
  for (auto [name, chunk] : {std::pair{"plain", plain_chunk()}, std::pair{"colour", colour_chunk()}}) {
    // Best of three, interleaved, after one warm-up of each.
    run(chunk, total / 8, false);
    run(chunk, total / 8, true);
    double copy = 0, filtered = 0;
    for (int i = 0; i < 3; ++i) {
      copy = std::max(copy, run(chunk, total, false));
      filtered = std::max(filtered, run(chunk, total, true));
    }
    std::printf("%-7s copy %8.0f MB/s  copy+filter %8.0f MB/s  ratio %.2f\n", name, copy, filtered, filtered / copy);
  }
}
