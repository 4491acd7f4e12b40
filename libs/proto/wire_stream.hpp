#pragma once
// Session-stream messages and input, to and from their Cap'n Proto form.
#include "proto/schema/ferrowlight.capnp.h"
#include "proto/stream.hpp"

namespace ferrowlight_proto {

void write_stream_message(const StreamMessage& message, schema::StreamMessage::Builder b);
// Throws base::Error for a malformed message; unknown members are Unknown.
StreamMessage read_stream_message(schema::StreamMessage::Reader r);

void write_stream_input(const StreamInput& input, schema::StreamInput::Builder b);
StreamInput read_stream_input(schema::StreamInput::Reader r);

}  // namespace ferrowlight_proto
