#pragma once
// Replies and pushed viewer messages, to and from their Cap'n Proto form.
#include <cstdint>
#include <optional>

#include "proto/reply.hpp"
#include "proto/schema/ferrowlight.capnp.h"

namespace ferrowlight_proto {

// The received discriminant (0 for a data section shorter than 14 bytes).
uint16_t reply_which(schema::Reply::Reader r);

// Fills a Reply root (3 data words, 3 pointers).
void write_reply(const Reply& reply, schema::Reply::Builder b);
// Reads any reply; throws base::Error when it is malformed.
Reply read_reply(schema::Reply::Reader r);

void write_viewer_message(const ViewerMessage& message, schema::Reply::Builder b);
// The ViewerMessage of the ten pushed or delayed kinds; nullopt for every
// other member; throws base::Error when one of the ten is malformed.
std::optional<ViewerMessage> decode_reply(schema::Reply::Reader r);

}  // namespace ferrowlight_proto
