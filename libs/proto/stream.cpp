/*
 * Encodes and decodes the two message families of an attached stream, StreamMessage and
 * StreamInput, and packs them into frames. The write and read functions convert between a variant
 * and a Cap'n Proto record; the frame functions build one message each in a fresh builder and
 * append it to the caller's buffer, so the order of calls is the order on the wire. frame_output
 * and frame_snapshot fill the record straight from spans, which spares them a copy of the bytes
 * into a variant first. A snapshot is the one case that takes several frames.
 */
#include "proto/stream.hpp"

#include "proto/frame.hpp"
#include "proto/session_event.hpp"
#include "proto/session_info.hpp"
#include "proto/text.hpp"
#include "proto/wire_records.hpp"
#include "proto/wire_stream.hpp"

namespace ferrowlight_proto {

namespace wire = schema;
namespace sm = stream_message;
namespace si = stream_input;

namespace {
// Shared by the message that returns a terminal and the input that reports one ready, so a field
// added here and in the reader below reaches both.
void write_terminal_state(const TerminalState& t, wire::TerminalState::Builder b) {
  b.setHeld(as_data(t.held));
  b.setPassingString(t.passing_string);
  b.setAlternateScreen(t.alternate_screen);
  b.setOriginMode(t.origin_mode);
  b.setDetached(t.detached);
  b.setDroppingString(t.dropping_string);
  // An empty palette leaves the field unset, which sends a null pointer, and the getter then gives
  // the field's default.
  if (!t.palette.empty()) b.setPalette(as_data(t.palette));
}
TerminalState read_terminal_state(wire::TerminalState::Reader r) {
  // Filled by position, so the getters must follow the member order of TerminalState. Where
  // neighbours have the same type, a wrong order would compile and exchange their values.
  return TerminalState{data_to_bytes(r.getHeld()), r.getPassingString(), r.getAlternateScreen(), r.getOriginMode(),
                       r.getDetached(), r.getDroppingString(), data_to_bytes(r.getPalette())};
}
}  // namespace

// The record must come from the caller, already initialised; framing is left to
// frame_stream_message.
void write_stream_message(const StreamMessage& message, wire::StreamMessage::Builder b) {
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, sm::Attached>) {
          auto g = b.initAttached();
          g.setSessionId(m.session_id);
          g.setAttachTag(m.attach_tag);
          g.setIsController(m.is_controller);
          // The session record is held through an Indirect, hence the dereference, and is written
          // into space that initInfo reserves inside the same message.
          write_session_info(*m.info, g.initInfo());
        } else if constexpr (std::is_same_v<T, sm::SnapshotStart>) {
          auto g = b.initSnapshotStart();
          g.setOutputOffset(m.output_offset);
          g.setBodyLength(m.body_length);
          g.setPainted(m.painted);
        } else if constexpr (std::is_same_v<T, sm::SnapshotChunk>) {
          b.setSnapshotChunk(as_data(m.data));
        } else if constexpr (std::is_same_v<T, sm::SnapshotEnd>) {
          b.setSnapshotEnd(as_data(m.data));
        } else if constexpr (std::is_same_v<T, sm::Output>) {
          auto g = b.initOutput();
          g.setOutputOffset(m.output_offset);
          g.setData(as_data(m.data));
        } else if constexpr (std::is_same_v<T, sm::Resync>) {
          b.setResync(as_text(m.reason));
        } else if constexpr (std::is_same_v<T, sm::Event>) {
          write_session_event(*m.event, b.initEvent());
        } else if constexpr (std::is_same_v<T, sm::TerminalTaken>) {
          // There is nothing to store, but the call is needed to set the discriminant.
          b.setTerminalTaken();
        } else if constexpr (std::is_same_v<T, sm::TerminalReturned>) {
          write_terminal_state(m.state, b.initTerminalReturned());
        } else if constexpr (std::is_same_v<T, sm::ResizeRefused>) {
          b.setResizeRefused(as_text(m.reason));
        } else {
          // Reached by sm::Unknown, which exists for reading. A new message type without a branch
          // would also compile and end here at run time.
          FL_INVARIANT(false, "a stream message outside the schema is never written");
        }
      },
      message);
}

// The getters stay inside the lambda given to decoding, since a damaged pointer shows up when it
// is followed and not at which(). The byte and text fields are copied out, so the result can
// outlive the frame.
StreamMessage read_stream_message(wire::StreamMessage::Reader r) {
  return decoding([&]() -> StreamMessage {
    auto which = uint16_t(r.which());
    switch (which) {
      case 0: {
        auto g = r.getAttached();
        return sm::Attached{g.getSessionId(), g.getAttachTag(), g.getIsController(), read_session_info(g.getInfo())};
      }
      case 1: {
        auto g = r.getSnapshotStart();
        return sm::SnapshotStart{g.getOutputOffset(), g.getBodyLength(), g.getPainted()};
      }
      case 2: return sm::SnapshotChunk{data_to_bytes(r.getSnapshotChunk())};
      case 3: return sm::SnapshotEnd{data_to_bytes(r.getSnapshotEnd())};
      case 4: return sm::Output{r.getOutput().getOutputOffset(), data_to_bytes(r.getOutput().getData())};
      case 5: return sm::Resync{text_to_string(r.getResync())};
      case 6: return sm::Event{read_session_event(r.getEvent())};
      case 7: return sm::TerminalTaken{};
      case 8: return sm::TerminalReturned{read_terminal_state(r.getTerminalReturned())};
      case 9: return sm::ResizeRefused{text_to_string(r.getResizeRefused())};
      // A kind beyond 9 is returned with its number, so 10 gives Unknown{10} and the caller can
      // carry on with the stream.
      default: return sm::Unknown{which};
    }
  });
}

void write_stream_input(const StreamInput& input, wire::StreamInput::Builder b) {
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, si::Input>) {
          b.setInput(as_data(m.data));
        } else if constexpr (std::is_same_v<T, si::Resize>) {
          auto g = b.initResize();
          g.setCols(m.cols);
          g.setRows(m.rows);
          g.setPixelWidth(m.pixel_width);
          g.setPixelHeight(m.pixel_height);
        } else if constexpr (std::is_same_v<T, si::TakeControl>) {
          b.setTakeControl();
        } else if constexpr (std::is_same_v<T, si::Refresh>) {
          b.setRefresh();
        } else if constexpr (std::is_same_v<T, si::HandTerminal>) {
          b.setHandTerminal();
        } else if constexpr (std::is_same_v<T, si::TerminalReady>) {
          write_terminal_state(m.state, b.initTerminalReady());
        } else if constexpr (std::is_same_v<T, si::ReturnTerminal>) {
          b.setReturnTerminal();
        } else {
          // Ignored has no encoding: it stands for input that was read but not recognised, so it
          // cannot be passed on through this function.
          FL_INVARIANT(false, "an ignored stream input is never written");
        }
      },
      input);
}

StreamInput read_stream_input(wire::StreamInput::Reader r) {
  return decoding([&]() -> StreamInput {
    auto which = uint16_t(r.which());
    switch (which) {
      case 0: return si::Input{data_to_bytes(r.getInput())};
      case 1: {
        auto g = r.getResize();
        return si::Resize{g.getCols(), g.getRows(), g.getPixelWidth(), g.getPixelHeight()};
      }
      // The labels jump from 2 to 4. A 3 therefore takes the default and becomes Ignored{3}, just
      // as an 8 becomes Ignored{8}.
      case 2: return si::TakeControl{};
      case 4: return si::Refresh{};
      case 5: return si::HandTerminal{};
      case 6: return si::TerminalReady{read_terminal_state(r.getTerminalReady())};
      case 7: return si::ReturnTerminal{};
      default: return si::Ignored{which};
    }
  });
}

// Adds to what out already holds, so several messages can be queued in one buffer before it is
// sent.
void frame_stream_message(std::vector<uint8_t>& out, const StreamMessage& message) {
  MessageBuilder builder;
  write_stream_message(message, builder.initRoot<wire::StreamMessage>());
  append_frame(builder, out);
}

void frame_stream_input(std::vector<uint8_t>& out, const StreamInput& input) {
  MessageBuilder builder;
  write_stream_input(input, builder.initRoot<wire::StreamInput>());
  append_frame(builder, out);
}

// Gives the same message as framing an sm::Output, without building one. Empty data still produces
// a frame, which then carries just the offset.
void frame_output(std::vector<uint8_t>& out, uint64_t output_offset, std::span<const uint8_t> data) {
  MessageBuilder builder;
  auto g = builder.initRoot<wire::StreamMessage>().initOutput();
  g.setOutputOffset(output_offset);
  g.setData(as_data(data));
  append_frame(builder, out);
}

// Appends a start message, the body in pieces and an end message, in that order. Nothing else may
// be added to out between them from here, so the snapshot stays in one run.
void frame_snapshot(std::vector<uint8_t>& out, uint64_t output_offset, std::span<const uint8_t> body,
                    std::span<const uint8_t> recorded, bool painted) {
  {
    // The inner block destroys this builder, and frees its memory, before the chunks are built.
    MessageBuilder builder;
    auto g = builder.initRoot<wire::StreamMessage>().initSnapshotStart();
    g.setOutputOffset(output_offset);
    // Counts the body alone and is sent ahead of it, so a receiver can tell how many bytes the
    // chunks should add up to. The recorded bytes are not included.
    g.setBodyLength(body.size());
    g.setPainted(painted);
    append_frame(builder, out);
  }
  // With a chunk size of n, a body of 2n + 1 bytes gives pieces of n, n and 1. A body of exactly
  // 2n gives two, with no empty piece after them, and an empty body gives none.
  for (size_t at = 0; at < body.size(); at += snapshot_chunk_bytes) {
    MessageBuilder builder;
    // The min matters for the last piece: asking subspan for more than is left would be undefined
    // behaviour.
    auto piece = body.subspan(at, std::min(snapshot_chunk_bytes, body.size() - at));
    builder.initRoot<wire::StreamMessage>().setSnapshotChunk(as_data(piece));
    append_frame(builder, out);
  }
  MessageBuilder builder;
  // Sent even when both spans are empty, so a start message is followed by an end message in each
  // snapshot.
  builder.initRoot<wire::StreamMessage>().setSnapshotEnd(as_data(recorded));
  append_frame(builder, out);
}

}  // namespace ferrowlight_proto
