#pragma once
// Helpers for the session tests: a session with its own event broadcast,
// viewers that drain their queue on a thread, and polling with deadlines.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proto/frame.hpp"
#include "proto/stream.hpp"
#include "proto/wire_stream.hpp"
#include "session/session.hpp"
#include "session/events.hpp"

namespace zezozuzizovu::testing {

using namespace std::chrono_literals;

inline bool poll_until(std::function<bool()> ok, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ok()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return ok();
}

inline std::optional<SessionEvent> decode_event_frame(const Bytes& frame) {
  ferrowlight_proto::FrameMessage msg(std::span<const uint8_t>(frame->data() + 4, frame->size() - 4));
  auto m = ferrowlight_proto::read_stream_message(msg.root<ferrowlight_proto::schema::StreamMessage>());
  if (auto* e = std::get_if<ferrowlight_proto::stream_message::Event>(&m)) return *e->event;
  return std::nullopt;
}

inline std::optional<ferrowlight_proto::stream_message::Attached> decode_hello_frame(const Bytes& frame) {
  ferrowlight_proto::FrameMessage msg(std::span<const uint8_t>(frame->data() + 4, frame->size() - 4));
  auto m = ferrowlight_proto::read_stream_message(msg.root<ferrowlight_proto::schema::StreamMessage>());
  if (auto* a = std::get_if<ferrowlight_proto::stream_message::Attached>(&m)) return *a;
  return std::nullopt;
}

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
  void take(ViewerItem item) {
    std::lock_guard lk(mu_);
    if (auto* o = std::get_if<viewer_item::Output>(&item)) {
      if (o->offset != seen_.next_offset) seen_.gap = true;
      seen_.next_offset = o->offset + o->data->size();
      seen_.output.append(o->data->begin(), o->data->end());
    } else if (auto* f = std::get_if<viewer_item::Frame>(&item)) {
      if (auto e = decode_event_frame(f->frame)) seen_.events.push_back(*e);
    } else if (auto* s = std::get_if<viewer_item::Snapshot>(&item)) {
      seen_.next_offset = s->offset;
    }
    stream_->written(item);
    seen_.items.push_back(std::move(item));
  }

  uint64_t id_;
  std::optional<ViewerStream> stream_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  Seen seen_;
};

// Collects the broadcast's events for one session.
class EventLog {
 public:
  explicit EventLog(const SessionEvents& events) : rx_(events.subscribe()) {}
  std::vector<SessionEvent> drain() {
    while (auto r = rx_.try_recv()) {
      if (auto* item = r->value()) all_.push_back(item->second);
    }
    return all_;
  }
  bool wait_for(const SessionEvent& e, std::chrono::milliseconds limit = 20s) {
    return poll_until(
        [&] {
          auto all = drain();
          return std::find(all.begin(), all.end(), e) != all.end();
        },
        limit);
  }
  template <class T>
  bool wait_for_kind(std::chrono::milliseconds limit = 20s) {
    return poll_until(
        [&] {
          for (const auto& e : drain())
            if (std::holds_alternative<T>(e)) return true;
          return false;
        },
        limit);
  }

 private:
  SessionEvents::Receiver rx_;
  std::vector<SessionEvent> all_;
};

inline ChildSpec sh_spec(uint64_t id, const std::string& script, uint16_t cols = 80, uint16_t rows = 24) {
  ChildSpec spec;
  spec.id = id;
  spec.argv = {"/bin/sh", "-c", script};
  spec.cols = cols;
  spec.rows = rows;
  return spec;
}

inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// This process's threads named `name`.
inline size_t threads_named(const std::string& name) {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    if (std::getline(comm, got) && got == name) ++n;
  }
  return n;
}

}  // namespace zezozuzizovu::testing
