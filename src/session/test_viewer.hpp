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

#include "proto/frame.hpp"
#include "proto/stream.hpp"
#include "proto/wire_stream.hpp"
#include "session/test_util.hpp"

namespace zezozuzizovu::testing {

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

}  // namespace zezozuzizovu::testing
