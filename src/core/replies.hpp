#pragma once
// Daemon replies the client did not wait for, turned into errors.
#include <cstdint>

#include "base/error.hpp"
#include "proto/fwd.hpp"

namespace zezozuzizovu {

// "unexpected reply: {member}" for a reply member given by its discriminant.
base::Error unexpected_reply_error(std::uint16_t which);
// An error reply's own text, unchanged; any other member is unexpected.
base::Error reply_to_error(ferrowlight_proto::Reply reply);
// The id of the session a `sessionCreated` reply describes.
std::uint64_t created_session_id(ferrowlight_proto::FrameMessage& message);

}  // namespace zezozuzizovu
