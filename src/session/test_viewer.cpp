/*
 * Decodes stream frames and records what a test viewer receives. Each queue item passes through
 * take(), which updates the copy that seen() hands to the test under the same lock.
 */
#include "session/test_viewer.hpp"

#include "proto/frame.hpp"
#include "proto/wire_stream.hpp"

namespace zezozuzizovu::testing {

std::optional<SessionEvent> decode_event_frame(const Bytes& frame) {
  // The frame must hold at least 4 bytes: the size is unsigned and the subtraction would wrap.
  ferrowlight_proto::FrameMessage msg(std::span<const uint8_t>(frame->data() + 4, frame->size() - 4));
  auto m = ferrowlight_proto::read_stream_message(msg.root<ferrowlight_proto::schema::StreamMessage>());
  if (auto* e = std::get_if<ferrowlight_proto::stream_message::Event>(&m)) return *e->event;
  return std::nullopt;
}

std::optional<ferrowlight_proto::stream_message::Attached> decode_hello_frame(const Bytes& frame) {
  ferrowlight_proto::FrameMessage msg(std::span<const uint8_t>(frame->data() + 4, frame->size() - 4));
  auto m = ferrowlight_proto::read_stream_message(msg.root<ferrowlight_proto::schema::StreamMessage>());
  if (auto* a = std::get_if<ferrowlight_proto::stream_message::Attached>(&m)) return *a;
  return std::nullopt;
}

void TestViewer::take(ViewerItem item) {
  std::lock_guard lk(mu_);
  if (auto* o = std::get_if<viewer_item::Output>(&item)) {
    // After 20 bytes at offset 100 the next Output must start at 120; any other start sets gap for
    // good.
    if (o->offset != seen_.next_offset) seen_.gap = true;
    seen_.next_offset = o->offset + o->data->size();
    seen_.output.append(o->data->begin(), o->data->end());
  } else if (auto* f = std::get_if<viewer_item::Frame>(&item)) {
    if (auto e = decode_event_frame(f->frame)) seen_.events.push_back(*e);
  } else if (auto* s = std::get_if<viewer_item::Snapshot>(&item)) {
    // Output continues from the snapshot's offset, so attaching mid-stream is no gap.
    seen_.next_offset = s->offset;
  }
  // Must come before the move below, which empties item.
  stream_->written(item);
  seen_.items.push_back(std::move(item));
}

}  // namespace zezozuzizovu::testing
