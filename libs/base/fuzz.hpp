#pragma once
// What the fuzz drivers share: their command line, their seed corpus, the
// mutations and the time budget. Included by drivers only.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

namespace base::fuzz {

struct Args {
  double seconds = 10;
  unsigned seed = std::random_device{}();
};

// `<name> [--seconds N] [--seed S]`; prints the seed so a run can be repeated.
inline Args parse_args(int argc, char** argv, const char* name) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) {
      a.seconds = std::atof(argv[++i]);
    } else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc) {
      a.seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--seed S]\n", name);
      std::exit(2);
    }
  }
  std::printf("seed %u\n", a.seed);
  std::fflush(stdout);
  return a;
}

[[noreturn]] inline void fault(const std::string& what) {
  std::fprintf(stderr, "fault: %s\n", what.c_str());
  std::abort();
}

// Runs `f`: a `Refusal` is the reader's way of saying no; anything else
// escaping is a fault.
template <class Refusal, class F>
void refused_or_ok(const char* what, F&& f) {
  try {
    f();
  } catch (const Refusal&) {
  } catch (const std::exception& e) {
    fault(std::string(what) + ": " + typeid(e).name() + ": " + e.what());
  } catch (...) {
    fault(std::string(what) + ": a non-standard exception");
  }
}

// Every regular file of a corpus folder, in name order, as bytes.
inline std::vector<std::string> read_corpus(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> paths;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> out;
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (out.empty()) fault("no seeds in " + dir.string());
  return out;
}

inline void put_u32(std::string& s, size_t at, uint32_t v) {
  for (int k = 0; k < 4 && at + k < s.size(); ++k) s[at + k] = static_cast<char>(v >> (8 * k));
}

// One to four edits: flipped bits, random bytes, cuts, insertions,
// deletions, extreme 32-bit values, and pieces of `tokens` spliced in.
inline void mutate(std::string& s, std::mt19937& rng, const std::vector<std::string>& tokens = {}) {
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 8) {
      case 0:
        if (at < s.size()) s[at] = static_cast<char>(s[at] ^ (1 << (rng() % 8)));
        break;
      case 1:
        if (at < s.size()) s[at] = static_cast<char>(rng());
        break;
      case 2: s.resize(at); break;
      case 3: s.insert(at, 1, static_cast<char>(rng())); break;
      case 4: s.erase(at, 1 + rng() % 8); break;
      case 5: put_u32(s, at, rng() % 2 ? 0xffffffffu : rng() % 70000); break;
      case 6:
        if (!tokens.empty()) s.insert(at, tokens[rng() % tokens.size()]);
        break;
      case 7:
        if (!s.empty()) {
          const size_t from = rng() % s.size(), n = 1 + rng() % std::min<size_t>(s.size() - from, 64);
          s.insert(at, s.substr(from, n));
        }
        break;
    }
  }
}

// Runs `one(rng)` until the time is up; returns how many runs were made.
template <class F>
size_t run_for(double seconds, std::mt19937& rng, F&& one) {
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  size_t runs = 0;
  while (std::chrono::steady_clock::now() < until) {
    one(rng);
    ++runs;
  }
  return runs;
}

}  // namespace base::fuzz
