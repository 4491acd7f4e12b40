#pragma once
// A viewer for the session tests that drains its queue on a thread, and
// the stream frames it decodes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proto/stream.hpp"
#include "session/test_util.hpp"

namespace zezozuzizovu::testing {

// The session event or the attach answer a stream frame holds, if it is one.
std::optional<SessionEvent> decode_event_frame(const Bytes& frame);
std::optional<ferrowlight_proto::stream_message::Attached> decode_hello_frame(const Bytes& frame);

// Everything one viewer received, gathered by a thread that drains its
// queue (or, when stalled, by nobody until asked).
class TestViewer {
 public:
  struct Seen {
    std::vector<ViewerItem> items;
    std::string output;  // every Output's bytes in order
    std::vector<SessionEvent> events;
    bool closed = false;
    bool gap = false;  // an Output did not start where the previous ended
    uint64_t next_offset = 0;
  };

  TestViewer(const SessionHandle& session, uint64_t id, bool writable, bool drain = true, std::string name = "",
             bool screen_only = false, std::shared_ptr<InputGate> gate = nullptr, bool painted = false)
      : id_(id) {
    auto [sink, stream] = make_viewer_queue();
    stream_.emplace(std::move(stream));
    session.sender.send(command::AttachViewer{ViewerRecord{name.empty() ? "viewer " + std::to_string(id) : name,
                                                           std::move(sink), id, 7, writable, {}, screen_only,
                                                           painted, std::move(gate)}});
    if (drain) start();
  }
  ~TestViewer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  void start() {
    thread_ = std::thread([this] {
      while (!stop_) {
        auto got = stream_->wait_for(50ms);
        if (!got) continue;
        if (!*got) {
          std::lock_guard lk(mu_);
          seen_.closed = true;
          return;
        }
        take(std::move(**got));
      }
    });
  }

  Seen seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  template <class F>
  bool wait(F pred, std::chrono::milliseconds limit = 20s) const {
    return poll_until([&] { return pred(seen()); }, limit);
  }
  bool has_event(const SessionEvent& e) const {
    auto s = seen();
    return std::find(s.events.begin(), s.events.end(), e) != s.events.end();
  }
  ViewerStream& stream() { return *stream_; }
  uint64_t id() const { return id_; }

 private:
  void take(ViewerItem item);

  uint64_t id_;
  std::optional<ViewerStream> stream_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  Seen seen_;
};

}  // namespace zezozuzizovu::testing
