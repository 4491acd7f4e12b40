// Session output delivered to a tmux control-mode client that reads as fast
// as it can: `ferrowlight cc` attached to a daemon of its own, and beside it
// `tmux -C` attached to a private tmux server, with the same file printed by
// the same pane command. Two workloads: plain text (base64) and
// control-heavy output (SGR runs and tabs, which the %output escaping
// blows up fourfold). Prints MB/s of pane output for both and the ratio.
// The run ends on a marker the pane prints after the file, so a side that
// drops output still finishes; rates are of what was delivered, and every
// run checks that each side got the pane's bytes exactly (their count and a
// hash of them). A third row reads plain text but pauses 0.3 s once, after
// the first MiB, as a client busy redrawing would.
//
//   cc_throughput [MiB per workload, default 32] [pairs, default 5]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
};

Child spawn(const std::vector<std::string>& argv, bool quiet_stderr = true) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (quiet_stderr) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child c;
  if (posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  c.in = in[1];
  c.out = out[0];
  return c;
}

std::string run_output(const std::vector<std::string>& argv) {
  Child c = spawn(argv);
  ::close(c.in);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(c.out, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(c.out);
  int st = 0;
  ::waitpid(c.pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    std::exit(1);
  }
  return out;
}

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) std::abort();
    s.remove_prefix(size_t(n));
  }
}

// The pane prints this after the file; none of its bytes occur in the data.
constexpr std::string_view end_marker = "#%#bench-end#%#";

constexpr uint64_t fnv_start = 1469598103934665603ull;
inline uint64_t fnv_step(uint64_t h, uint8_t b) { return (h ^ b) * 1099511628211ull; }

// Reads a control-mode stream: lines are scanned for `%output %N ` and
// the pane bytes they carry are counted (every backslash in a payload opens
// a four-character escape of one byte) until the end marker has come.
class StreamReader {
 public:
  explicit StreamReader(int fd, double pause = 0) : fd_(fd), pause_(pause) { buf_.reserve(1 << 20); }

  // Reads until a line starting with `prefix` arrives; returns it.
  std::string until_line(std::string_view prefix) {
    for (;;) {
      for (;;) {
        const size_t nl = buf_.find('\n', pos_);
        if (nl == std::string::npos) break;
        std::string line = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (line.starts_with(prefix)) return line;
      }
      if (!fill()) {
        std::fprintf(stderr, "stream ended before %.*s\n", int(prefix.size()), prefix.data());
        std::exit(1);
      }
    }
  }

  // Reads until the end marker; the pane bytes before it are counted.
  void until_marker() {
    while (!seen_marker_) {
      for (;;) {
        const char* start = buf_.data() + pos_;
        const void* nl = std::memchr(start, '\n', buf_.size() - pos_);
        if (!nl) break;
        const size_t len = size_t(static_cast<const char*>(nl) - start);
        count(std::string_view(start, len));
        pos_ += len + 1;
        if (seen_marker_) return;
        if (pause_ > 0 && pane_bytes_ > (1 << 20)) {
          ::usleep(useconds_t(pause_ * 1e6));
          pause_ = 0;
        }
      }
      if (!fill()) {
        std::fprintf(stderr, "stream ended after %llu bytes, before the end marker\n",
                     (unsigned long long)pane_bytes_);
        std::exit(1);
      }
    }
  }

  uint64_t pane_bytes() const { return pane_bytes_; }
  uint64_t hash() const { return hash_; }

 private:
  bool fill() {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    const size_t old = buf_.size();
    buf_.resize(old + 65536);
    const ssize_t n = ::read(fd_, buf_.data() + old, 65536);
    buf_.resize(old + size_t(n > 0 ? n : 0));
    return n > 0;
  }

  void count(std::string_view line) {
    if (!line.starts_with("%output %")) return;
    const size_t sp = line.find(' ', 9);
    if (sp == std::string_view::npos) return;
    const std::string_view payload = line.substr(sp + 1);
    size_t escapes = 0;
    for (const char* p = payload.data(); (p = static_cast<const char*>(
                                               std::memchr(p, '\\', size_t(payload.data() + payload.size() - p))));
         ++p)
      ++escapes;
    pane_bytes_ += payload.size() - 3 * escapes;
    for (size_t i = 0; i < payload.size(); ++i) {
      uint8_t b = uint8_t(payload[i]);
      if (b == '\\' && i + 3 < payload.size()) {
        b = uint8_t((payload[i + 1] - '0') * 64 + (payload[i + 2] - '0') * 8 + (payload[i + 3] - '0'));
        i += 3;
      }
      hash_ = fnv_step(hash_, b);
    }
    // The marker may be cut between two lines, and a repaint carries it
    // amid the screen: the whole payload is searched, with the tail of the
    // last one in front.
    const std::string head = tail_ + std::string(payload.substr(0, end_marker.size()));
    if (head.find(end_marker) != std::string::npos || payload.find(end_marker) != std::string_view::npos)
      seen_marker_ = true;
    tail_ = std::string(payload.substr(payload.size() > end_marker.size() ? payload.size() - end_marker.size() : 0));
  }

  int fd_;
  double pause_;
  uint64_t hash_ = fnv_start;
  std::string buf_;
  size_t pos_ = 0;
  uint64_t pane_bytes_ = 0;
  std::string tail_;
  bool seen_marker_ = false;
};

// What the pane prints for the file and the marker's line: every line
// feed becomes CR LF. Its size and hash.
std::pair<uint64_t, uint64_t> pane_bytes(const std::string& data) {
  uint64_t n = 0, h = fnv_start;
  const auto put = [&](uint8_t b) {
    ++n;
    h = fnv_step(h, b);
  };
  for (char c : data) {
    if (c == '\n') put('\r');
    put(uint8_t(c));
  }
  for (char c : end_marker) put(uint8_t(c));
  put('\r');
  put('\n');
  return {n, h};
}

std::string plain_text(uint64_t bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937_64 rng(1);
  std::string s;
  s.reserve(bytes + 80);
  while (s.size() < bytes) {
    for (int i = 0; i < 76; ++i) s += alphabet[rng() & 63];
    s += '\n';
  }
  return s;
}

std::string control_heavy(uint64_t bytes) {
  std::mt19937_64 rng(2);
  std::string s;
  s.reserve(bytes + 200);
  while (s.size() < bytes) {
    for (int i = 0; i < 8; ++i) {
      s += "\x1b[1;3";
      s += char('0' + rng() % 8);
      s += 'm';
      s += char('a' + rng() % 26);
      s += char('a' + rng() % 26);
      s += "\x1b[0m\t";
    }
    s += "\r\n";
  }
  return s;
}

bool accepts(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The pane command: waits for a key, prints the file and the marker, stays.
std::string pane_script(const std::string& file) {
  return "stty -echo; read x; cat '" + file + "'; echo '" + std::string(end_marker) + "'; exec sleep 600";
}

struct Run {
  double seconds = 0;
  uint64_t delivered = 0;  // pane bytes the client got, the marker's line included
  uint64_t hash = 0;
};

Run run_ferrowlight(const std::string& fl, const std::string& home, const std::string& file, double pause) {
  const std::string id = run_output({fl, "--home", home, "new", "--cols", "200", "--rows", "50", "--", "/bin/sh",
                                     "-c", pane_script(file)});
  const uint64_t sid = std::strtoull(id.c_str(), nullptr, 10);
  Child cc = spawn({fl, "--home", home, "cc", "--name", "bench"});
  StreamReader r(cc.out, pause);
  r.until_line("%session-changed");
  // Let the shell reach its read.
  ::usleep(300000);
  const auto t0 = Clock::now();
  write_all(cc.in, "send-keys -t %" + std::to_string(sid) + " Enter\n");
  r.until_marker();
  const auto t1 = Clock::now();
  write_all(cc.in, "\n");
  ::close(cc.in);
  ::close(cc.out);
  ::kill(cc.pid, SIGTERM);
  ::waitpid(cc.pid, nullptr, 0);
  (void)run_output({fl, "--home", home, "kill", std::to_string(sid)});
  return {std::chrono::duration<double>(t1 - t0).count(), r.pane_bytes(), r.hash()};
}

Run run_tmux(const std::string& file, double pause) {
  const std::string sock = "bench-cc-" + std::to_string(::getpid());
  Child t = spawn({"tmux", "-L", sock, "-f", "/dev/null", "-C", "new-session", "-x", "200", "-y", "50",
                   pane_script(file)});
  StreamReader r(t.out, pause);
  r.until_line("%session-changed");
  ::usleep(300000);
  const auto t0 = Clock::now();
  write_all(t.in, "send-keys Enter\n");
  r.until_marker();
  const auto t1 = Clock::now();
  write_all(t.in, "kill-server\n");
  ::close(t.in);
  // Read to the end: a tmux server whose control client's output can no
  // longer be written never finishes exiting, and its client waits for it.
  char sink[65536];
  while (::read(t.out, sink, sizeof sink) > 0) {
  }
  ::close(t.out);
  ::waitpid(t.pid, nullptr, 0);
  return {std::chrono::duration<double>(t1 - t0).count(), r.pane_bytes(), r.hash()};
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 32;
  const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const fs::path dir = fs::temp_directory_path() / ("cc-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string home = (dir / "home").string();
  const std::string fl = FERROWLIGHT_BIN;

  Child daemon = spawn({fl, "--home", home, "start"});
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!accepts(home + "/sock")) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "the daemon did not start\n");
      return 1;
    }
    ::usleep(20000);
  }

  struct Workload {
    const char* name;
    std::string data;
    double pause;
  };
  const std::string plain = plain_text(mib << 20);
  const Workload workloads[] = {{"plain text", plain, 0},
                                {"control-heavy", control_heavy(mib << 20), 0},
                                {"plain, 0.3 s", plain, 0.3}};
  bool all_exact = true;
  for (const auto& w : workloads) {
    const std::string file = (dir / "data").string();
    {
      std::FILE* f = std::fopen(file.c_str(), "wb");
      std::fwrite(w.data.data(), 1, w.data.size(), f);
      std::fclose(f);
    }
    const auto [want, want_hash] = pane_bytes(w.data);
    // Pairs one after the other, so that a stall of the machine falls on
    // both sides alike; the ratio of each pair, their median and minimum.
    std::vector<double> ratios;
    for (int i = 0; i < pairs; ++i) {
      const Run ours = run_ferrowlight(fl, home, file, w.pause);
      const Run theirs = run_tmux(file, w.pause);
      // Only what was delivered counts for the rate.
      const double our_rate = double(ours.delivered) / 1e6 / ours.seconds;
      const double their_rate = double(theirs.delivered) / 1e6 / theirs.seconds;
      const bool our_exact = ours.delivered == want && ours.hash == want_hash;
      const bool their_exact = theirs.delivered == want && theirs.hash == want_hash;
      all_exact = all_exact && our_exact && their_exact;
      ratios.push_back(our_rate / their_rate);
      std::printf("%-14s ferrowlight cc %7.1f MB/s (%llu of %llu bytes, %s)   tmux -C %7.1f MB/s (%llu bytes, %s)   "
                  "ratio %.2f\n",
                  w.name, our_rate, (unsigned long long)ours.delivered, (unsigned long long)want,
                  our_exact ? "exact" : "NOT EXACT", their_rate, (unsigned long long)theirs.delivered,
                  their_exact ? "exact" : "NOT EXACT", our_rate / their_rate);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("%-14s median ratio %.2f, min %.2f over %d pairs (%.1f MB of pane output each)\n", w.name,
                ratios[ratios.size() / 2], ratios.front(), pairs, double(want) / 1e6);
  }
  std::printf("every byte delivered exactly on both sides: %s\n", all_exact ? "yes" : "NO");

  ::kill(daemon.pid, SIGTERM);
  ::waitpid(daemon.pid, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}
