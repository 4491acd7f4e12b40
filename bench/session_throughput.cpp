// Output throughput of one session: a child writes base64 of random data,
// the session feeds it through its terminal and fans it out to 0, 1 and 8
// draining viewers. Prints MB/s to the last byte received, CPU per MB of
// this process and its peak RSS, then the same workload through a tmux pane.
//
//   session_throughput [MiB of random input, default 256]
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "session/session.hpp"

using namespace zezozuzizovu;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kib() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

std::optional<int32_t> wait_exit(SessionEvents::Receiver& rx, uint64_t id) {
  for (;;) {
    auto r = rx.try_recv();
    if (!r) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    if (r->closed()) return std::nullopt;
    if (auto* item = r->value(); item && item->first == id)
      if (auto* e = std::get_if<session_event::Exited>(&item->second)) return e->status;
  }
}

void run_session(uint64_t id, uint64_t mib, int viewers) {
  SessionEvents events(session_event_slots);
  auto rx = events.subscribe();
  ChildSpec spec;
  spec.id = id;
  spec.cols = 200;
  spec.rows = 50;
  spec.argv = {"/bin/sh", "-c",
               "stty -echo; read x; head -c " + std::to_string(mib << 20) + " /dev/urandom | base64"};
  auto h = spawn_session_child(spec, events);
  std::vector<std::unique_ptr<std::atomic<uint64_t>>> got;
  std::vector<std::thread> drains;
  for (int i = 0; i < viewers; ++i) {
    auto [sink, stream] = make_viewer_queue();
    h.sender.send(command::AttachViewer{ViewerRecord{"bench", std::move(sink), uint64_t(i + 1), 0, true, {}}});
    got.push_back(std::make_unique<std::atomic<uint64_t>>(0));
    drains.emplace_back([s = std::move(stream), count = got.back().get()]() mutable {
      while (auto item = s.wait()) {
        if (auto* o = std::get_if<viewer_item::Output>(&*item)) count->store(o->offset + o->data->size());
        s.written(*item);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  // No viewer is writable when there are none, so the go goes through a
  // viewer of its own that is then dropped.
  auto [go_sink, go_stream] = make_viewer_queue();  // kept open, or it is dropped as gone
  {
    h.sender.send(command::AttachViewer{ViewerRecord{"go", std::move(go_sink), 999, 0, true, {}}});
    h.sender.send(command::TakeControl{999});
    h.sender.send(command::Input{{'\n'}, 999});
    h.sender.send(command::DetachViewer{999});
  }
  const uint64_t in = mib << 20;
  const uint64_t b64 = (in + 2) / 3 * 4;
  const uint64_t expected = b64 + (b64 + 75) / 76 * 2;  // 76 per line, "\r\n" after each
  wait_exit(rx, id);
  // To the last byte the last viewer received.
  const auto limit = Clock::now() + std::chrono::seconds(30);
  for (auto& g : got)
    while (g->load() < expected && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const auto t1 = Clock::now();
  const double cpu1 = cpu_seconds();
  h.sender.send(command::KillChild{});
  for (auto& d : drains) d.join();
  uint64_t bytes = expected;
  for (auto& g : got)
    if (g->load() != expected) std::printf("viewer received %llu of %llu bytes\n", (unsigned long long)g->load(),
                                           (unsigned long long)expected);
  const double secs = std::chrono::duration<double>(t1 - t0).count();
  const double mb = bytes / 1e6;
  std::fflush(stdout);
  std::printf("session, %d viewer(s): %.1f MB in %.2f s = %.1f MB/s, %.2f ms CPU/MB, peak RSS %ld KiB\n", viewers, mb,
              secs, mb / secs, (cpu1 - cpu0) * 1000 / mb, peak_rss_kib());
}

double run_tmux(uint64_t mib) {
  const std::string sock = "bench-sess-" + std::to_string(::getpid());
  const std::string tmux = "tmux -L " + sock + " -f /dev/null ";
  const std::string script = "tmux -L " + sock + " wait-for go; head -c " + std::to_string(mib << 20) +
                             " /dev/urandom | base64; tmux -L " + sock + " wait-for -S done";
  if (std::system((tmux + "new-session -d -x 200 -y 50 \"" + script + "\"").c_str()) != 0) return -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto t0 = Clock::now();
  int rc = std::system((tmux + "wait-for -S go").c_str());
  rc |= std::system((tmux + "wait-for done").c_str());
  const auto t1 = Clock::now();
  // The server ends with its only pane; a kill-server that finds none is fine.
  [[maybe_unused]] int ignored = std::system((tmux + "kill-server 2>/dev/null").c_str());
  if (rc != 0) return -1;
  return std::chrono::duration<double>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  uint64_t id = 1;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  for (int viewers : {0, 1, 8}) run_session(id++, mib, viewers);
  const uint64_t in = mib << 20;
  const uint64_t b64 = (in + 2) / 3 * 4;
  const double mb = (b64 + (b64 + 75) / 76 * 2) / 1e6;
  const double t = run_tmux(mib);
  if (t > 0) std::printf("tmux pane: %.1f MB in %.2f s = %.1f MB/s\n", mb, t, mb / t);
  else std::printf("tmux pane: not measured\n");
  return 0;
}
