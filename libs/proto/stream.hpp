#pragma once
// Session stream messages: StreamMessage from the daemon to a viewer and
// StreamInput from the viewer back, in memory and on the wire.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/indirect.hpp"
#include "proto/fwd.hpp"

namespace ferrowlight_proto {

// Snapshot bodies travel in pieces of this size, each in its own frame.
inline constexpr size_t snapshot_chunk_bytes = 65536;
inline constexpr std::string_view resync_fresh_snapshot = "fresh snapshot";
inline constexpr std::string_view resync_upgraded = "upgraded";

// What output written to a terminal left behind: the filter's state, and
// whether the detach key ended the daemon's turn with it.
struct TerminalState {
  std::vector<uint8_t> held;
  bool passing_string = false;
  bool alternate_screen = false;
  bool origin_mode = false;
  bool detached = false;
  bool dropping_string = false;
  // A bit per palette entry the output set (32 bytes, or empty for none).
  std::vector<uint8_t> palette;
  bool operator==(const TerminalState&) const = default;
};

namespace stream_message {
struct Attached {
  FERROWLIGHT_DECLARED_MEMBERS(Attached);
  Attached(uint64_t session_id, uint32_t attach_tag, bool is_controller, SessionInfo info);
  uint64_t session_id = 0;
  uint32_t attach_tag = 0;
  bool is_controller = false;
  base::Indirect<SessionInfo> info;
};
struct SnapshotStart {
  uint64_t output_offset = 0;
  uint64_t body_length = 0;
  bool painted = false;  // the body paints the screen; else it is the terminal's state
  bool operator==(const SnapshotStart&) const = default;
};
struct SnapshotChunk {
  std::vector<uint8_t> data;
  bool operator==(const SnapshotChunk&) const = default;
};
struct SnapshotEnd {
  std::vector<uint8_t> data;
  bool operator==(const SnapshotEnd&) const = default;
};
struct Output {
  uint64_t output_offset = 0;
  std::vector<uint8_t> data;
  bool operator==(const Output&) const = default;
};
struct Resync {
  std::string reason;
  bool operator==(const Resync&) const = default;
};
struct Event {
  FERROWLIGHT_DECLARED_MEMBERS(Event);
  Event(SessionEvent event);
  base::Indirect<SessionEvent> event;
};
struct TerminalTaken {
  bool operator==(const TerminalTaken&) const = default;
};
struct TerminalReturned {
  TerminalState state;
  bool operator==(const TerminalReturned&) const = default;
};
struct ResizeRefused {
  std::string reason;
  bool operator==(const ResizeRefused&) const = default;
};
// A discriminant above 9: dropped by the receiver.
struct Unknown {
  uint16_t which = 0;
  bool operator==(const Unknown&) const = default;
};
}  // namespace stream_message

using StreamMessage =
    std::variant<stream_message::Attached, stream_message::SnapshotStart, stream_message::SnapshotChunk,
                 stream_message::SnapshotEnd, stream_message::Output, stream_message::Resync,
                 stream_message::Event, stream_message::TerminalTaken, stream_message::TerminalReturned,
                 stream_message::ResizeRefused, stream_message::Unknown>;

// The key that detaches a terminal (Ctrl-]); it never reaches the session.
inline constexpr uint8_t detach_key = 0x1D;

namespace stream_input {
struct Input {
  std::vector<uint8_t> data;
  bool operator==(const Input&) const = default;
};
struct Resize {
  uint16_t cols = 0;
  uint16_t rows = 0;
  uint16_t pixel_width = 0;
  uint16_t pixel_height = 0;
  bool operator==(const Resize&) const = default;
};
struct TakeControl {
  bool operator==(const TakeControl&) const = default;
};
struct Refresh {
  bool operator==(const Refresh&) const = default;
};
// Carries the client's terminal descriptor beside its frame (local only).
struct HandTerminal {
  bool operator==(const HandTerminal&) const = default;
};
struct TerminalReady {
  TerminalState state;
  bool operator==(const TerminalReady&) const = default;
};
struct ReturnTerminal {
  bool operator==(const ReturnTerminal&) const = default;
};
// Discriminant 3 or above 7: accepted and dropped.
struct Ignored {
  uint16_t which = 0;
  bool operator==(const Ignored&) const = default;
};
}  // namespace stream_input

using StreamInput = std::variant<stream_input::Input, stream_input::Resize, stream_input::TakeControl,
                                 stream_input::Refresh, stream_input::HandTerminal, stream_input::TerminalReady,
                                 stream_input::ReturnTerminal, stream_input::Ignored>;

// Each appends one frame to `out`; they throw FrameError for an oversize message.
void frame_stream_message(std::vector<uint8_t>& out, const StreamMessage& message);
void frame_stream_input(std::vector<uint8_t>& out, const StreamInput& input);
// An output frame straight from the chunk's bytes (no copy into a message first).
void frame_output(std::vector<uint8_t>& out, uint64_t output_offset, std::span<const uint8_t> data);
// The snapshot sequence: snapshotStart, chunks of 65,536 bytes (none for an
// empty body), then snapshotEnd with the recorded output.
void frame_snapshot(std::vector<uint8_t>& out, uint64_t output_offset, std::span<const uint8_t> body,
                    std::span<const uint8_t> recorded, bool painted = false);

}  // namespace ferrowlight_proto
