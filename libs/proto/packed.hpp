#pragma once
// The packed encoding, for messages kept as opaque strings (tokens, tickets).
#include <cstdint>
#include <span>
#include <vector>

#include <capnp/message.h>

#include "proto/frame.hpp"

namespace ferrowlight_proto {

std::vector<uint8_t> write_packed(capnp::MessageBuilder& message);

struct PackedMessage {
  FrameMessage message;
  size_t consumed;  // input bytes that the message took
};

// Reads one packed message from the start of `input` under the protocol's
// limits and tells how many bytes it took; what follows is not looked at.
// Throws base::Error when the input does not start with a whole message.
PackedMessage read_packed_prefix(std::span<const uint8_t> input);

}  // namespace ferrowlight_proto
