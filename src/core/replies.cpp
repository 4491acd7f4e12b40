/*
 * Maps decoded daemon replies to a session id or to an error. created_session_id reads the message
 * and picks out the one reply it wants; what is left goes through reply_to_error, which falls back
 * to unexpected_reply_error.
 */
#include "core/replies.hpp"

#include <fmt/format.h>

#include "proto/frame.hpp"
#include "proto/session_info.hpp"
#include "proto/text.hpp"
#include "proto/wire_reply.hpp"

namespace zezozuzizovu {

namespace proto = ferrowlight_proto;

base::Error unexpected_reply_error(std::uint16_t which) {
  return base::errorf("unexpected reply: {}", proto::reply_kind_name(which));
}

base::Error reply_to_error(proto::Reply reply) {
  if (auto* e = std::get_if<proto::viewer_message::Error>(&reply)) return base::Error(std::move(e->message));
  // This alternative carries the discriminant it was read with, which its position in the variant
  // could not tell.
  if (auto* n = std::get_if<proto::reply::NotInSchema>(&reply)) return proto::not_in_schema(n->which);
  // The variant's index is used as the discriminant, so the order of the alternatives must match
  // the numbering of the reply members.
  return unexpected_reply_error(static_cast<std::uint16_t>(reply.index()));
}

std::uint64_t created_session_id(proto::FrameMessage& message) {
  proto::Reply reply = proto::decoding([&] { return proto::read_reply(message.root<proto::schema::Reply>()); });
  if (auto* created = std::get_if<proto::reply::SessionCreated>(&reply)) return created->info->id;
  if (auto* n = std::get_if<proto::reply::NotInSchema>(&reply)) throw proto::not_in_schema(n->which);
  throw reply_to_error(std::move(reply));
}

}  // namespace zezozuzizovu
