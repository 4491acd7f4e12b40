// The pause an in-place upgrade puts into an attached client's output: a
// daemon with N sessions, each holding 10,000 lines of scrollback and
// printing a line every 20 ms; a client attached inline to session 1. The
// clock runs from the `upgrade` request to the first output frame the
// carried client gets from the new daemon (after its "upgraded" notice).
// The daemon's resident memory is sampled every millisecond meanwhile.
// Beside it, the gap in the client's output: from the last output frame of
// the old daemon to the first of the new one. The first clock also holds the
// client's start, its copy of the executable and the two probes of it; the
// gap is what the attached user sees stop.
// Then the time of each stage of the hand-over, from the log lines that
// the old and the new daemon write as each stage ends.
// With --ticker sh each session's shell starts a `sleep` for every line, so
// the machine is busy forking meanwhile; --ticker perl prints the same lines
// from one process that forks nothing, which leaves the daemon's own cost.
//
//   upgrade_pause [--bin PATH] [--sessions 1,10,50] [--lines N] [--ticker sh|perl]
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proto/frame.hpp"
#include "proto/request.hpp"
#include "proto/wire_request.hpp"

#ifndef FERROWLIGHT_BIN
#define FERROWLIGHT_BIN "ferrowlight"
#endif

namespace {

namespace proto = ferrowlight_proto;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "upgrade_pause: %s\n", what.c_str());
  std::exit(1);
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

int connect_sock(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, const std::vector<uint8_t>& b) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = ::write(fd, b.data() + done, b.size() - done);
    if (n <= 0) die("write to the daemon failed");
    done += size_t(n);
  }
}

// One frame at a time from a blocking socket.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  std::optional<proto::FrameMessage> next() {
    for (;;) {
      if (auto m = buf_.take()) return m;
      uint8_t chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append({chunk, size_t(n)});
    }
  }

 private:
  int fd_;
  proto::FrameBuffer buf_;
};

long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

pid_t daemon_pid(const std::string& sock) {
  int fd = connect_sock(sock);
  if (fd < 0) return -1;
  ucred c{};
  socklen_t len = sizeof c;
  ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &len);
  ::close(fd);
  return c.pid;
}

// The hand-over's stages, each ending at the daemon's log line that names
// it; the first starts at the `upgrade` request, the last ends at the
// carried client's first output from the new daemon.
const std::vector<std::pair<const char*, const char*>> stages = {
    {"probe", "upgrading from"},          {"freeze", "stage frozen"},
    {"park", "carrying"},                 {"state", "stage state written"},
    {"endpoint", "stage endpoint closed"}, {"exec", "stage state read"},
    {"github", "stage github ready"},     {"decode", "stage decoded"},
    {"restore", "stage restored"},
    {"resume", "stage resumed"},
};

// Seconds into the UTC day: the log's clock, and the bench's wall clock.
double day_seconds(std::chrono::system_clock::time_point t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  return double(us % (86400LL * 1000000)) / 1e6;
}

// The time of the first line after `from` that holds `text`, from a line
// starting "YYYY-MM-DDTHH:MM:SS.ffffffZ".
std::optional<double> logged_at(const std::vector<std::string>& log, const std::string& text, size_t& from) {
  for (size_t i = from; i < log.size(); ++i) {
    const auto& l = log[i];
    if (l.find(text) == std::string::npos || l.size() < 26 || l[10] != 'T') continue;
    from = i;
    return std::atoi(l.substr(11, 2).c_str()) * 3600.0 + std::atoi(l.substr(14, 2).c_str()) * 60.0 +
           std::atof(l.substr(17, 9).c_str());
  }
  return std::nullopt;
}

struct Result {
  double pause_ms = 0;
  double gap_ms = 0;
  long rss_before = 0, rss_peak = 0;
  std::vector<double> stage_ms;  // one per stage, then the first output; -1 where the log had no line
};

Result measure(const std::string& bin, int sessions, int lines, const std::string& ticker) {
  const std::string home = std::filesystem::temp_directory_path() / ("upgrade-pause-" + std::to_string(::getpid()) +
                                                                     "-" + std::to_string(sessions));
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  const std::string fl = shell_quote(bin) + " --home " + shell_quote(home);
  const std::string sock = home + "/sock";
  pid_t d = ::fork();
  if (d == 0) {
    int log = ::open((home + "/daemon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::setenv("NO_COLOR", "1", 1);  // log lines the stages can be read from
    ::execl(bin.c_str(), bin.c_str(), "--home", home.c_str(), "start", nullptr);
    _exit(127);
  }
  for (int i = 0; i < 600 && daemon_pid(sock) != d; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (daemon_pid(sock) != d) die("the daemon did not start");
  const std::string seq = "seq " + std::to_string(lines) + "; ";
  const std::string body =
      ticker == "perl" ? seq + "exec perl -e '$|=1; while (1) { print \"tick\\n\"; select(undef, undef, undef, 0.02) }'"
                       : seq + "while :; do echo tick; sleep 0.02; done";
  for (int i = 0; i < sessions; ++i)
    if (run(fl + " new --cols 100 --rows 30 -- sh -c " + shell_quote(body) + " >/dev/null") != 0) die("new failed");
  std::this_thread::sleep_for(std::chrono::milliseconds(500 + 20 * sessions));

  int fd = connect_sock(sock);
  {
    std::vector<uint8_t> out;
    proto::MessageBuilder hello;
    proto::write_cli_hello("bench", hello.initRoot<proto::schema::Request>());
    proto::append_frame(hello, out);
    proto::MessageBuilder attach;
    auto a = attach.initRoot<proto::schema::Request>().initAttachInline();
    a.setSessionId(1);
    a.setAttachTag(1);
    proto::append_frame(attach, out);
    send_all(fd, out);
  }
  Reader reader(fd);
  // helloOk, attachInlineOk, then the stream: wait for the snapshot's end.
  for (int got = 0; got < 2;) {
    auto m = reader.next();
    if (!m) die("the daemon closed the attach");
    const auto which = uint16_t(m->root<proto::schema::Reply>().which());
    if (which == 0 || which == 12) ++got;
  }
  for (;;) {
    auto m = reader.next();
    if (!m) die("the stream closed");
    if (uint16_t(m->root<proto::schema::StreamMessage>().which()) == 3) break;
  }

  std::atomic<bool> sampling{true};
  Result r;
  r.rss_before = rss_kib(d);
  std::thread sampler([&] {
    while (sampling) {
      r.rss_peak = std::max(r.rss_peak, rss_kib(d));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const std::string cand = home + "/candidate";
  std::filesystem::copy_file(bin, cand, std::filesystem::copy_options::overwrite_existing);
  const auto wall0 = std::chrono::system_clock::now();
  const auto t0 = Clock::now();
  std::thread upgrade([&] { run(fl + " upgrade --exe " + shell_quote(cand) + " >/dev/null 2>&1"); });
  bool resumed = false;
  auto last_output = t0;
  for (;;) {
    auto m = reader.next();
    if (!m) die("the carried stream closed");
    const auto which = uint16_t(m->root<proto::schema::StreamMessage>().which());
    if (which == 5) resumed = true;
    if (which == 4 && !resumed) last_output = Clock::now();
    if (which == 4 && resumed) break;
  }
  const auto first_output = Clock::now();
  const auto wall_first = std::chrono::system_clock::now();
  r.pause_ms = std::chrono::duration<double, std::milli>(first_output - t0).count();
  r.gap_ms = std::chrono::duration<double, std::milli>(first_output - last_output).count();
  upgrade.join();
  sampling = false;
  sampler.join();
  ::close(fd);
  ::kill(d, SIGTERM);
  int st;
  ::waitpid(d, &st, 0);
  {
    std::vector<std::string> log;
    std::ifstream in(home + "/daemon.log");
    for (std::string l; std::getline(in, l);) log.push_back(l);
    double prev = day_seconds(wall0);
    size_t at = 0;
    for (const auto& [name, text] : stages) {
      auto t = logged_at(log, text, at);
      r.stage_ms.push_back(t ? (*t - prev) * 1000 : -1);
      if (t) prev = *t;
    }
    r.stage_ms.push_back((day_seconds(wall_first) - prev) * 1000);
  }
  std::filesystem::remove_all(home);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin = FERROWLIGHT_BIN;
  std::vector<int> counts = {1, 10, 50};
  int lines = 10000;
  std::string ticker = "sh";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--bin") bin = v;
    else if (k == "--lines") lines = std::atoi(v.c_str());
    else if (k == "--ticker") ticker = v;
    else if (k == "--sessions") {
      counts.clear();
      std::stringstream ss(v);
      std::string part;
      while (std::getline(ss, part, ',')) counts.push_back(std::atoi(part.c_str()));
    }
  }
  if (ticker != "sh" && ticker != "perl") die("--ticker is sh or perl");
  std::printf("%-9s %-12s %-15s %-14s %-14s\n", "sessions", "pause (ms)", "output gap (ms)", "RSS before",
              "RSS peak");
  std::vector<std::pair<int, Result>> results;
  for (int n : counts) {
    Result r = measure(bin, n, lines, ticker);
    std::printf("%-9d %-12.1f %-15.1f %-14ld %-14ld\n", n, r.pause_ms, r.gap_ms, r.rss_before, r.rss_peak);
    std::fflush(stdout);
    results.emplace_back(n, std::move(r));
  }
  std::printf("\nstages (ms, from the daemon's log lines)\n%-9s", "sessions");
  for (const auto& st : stages) std::printf(" %-9s", st.first);
  std::printf(" %-9s\n", "output");
  for (const auto& [n, r] : results) {
    std::printf("%-9d", n);
    for (double ms : r.stage_ms) std::printf(" %-9.1f", ms);
    std::printf("\n");
  }
}
