/*
 * Checks which error text a reply turns into and how a session id is read from a framed message.
 * The error tests pass reply values directly, while the session tests send them through real
 * framing first.
 */
#include "core/replies.hpp"
#include "proto/frame.hpp"
#include "proto/reply.hpp"
#include "proto/reply_writers.hpp"
#include "proto/session_info.hpp"

#include <gtest/gtest.h>

namespace zezozuzizovu {
namespace {

namespace proto = ferrowlight_proto;

// Encodes the reply to bytes and takes it back out of a FrameBuffer, giving the same kind of
// message a client gets from its connection.
proto::FrameMessage framed(const proto::Reply& r) {
  std::vector<uint8_t> out;
  proto::frame_reply(r, out);
  proto::FrameBuffer buffer;
  buffer.append(out);
  auto m = buffer.take();
  EXPECT_TRUE(m.has_value());
  return std::move(*m);
}

TEST(ReplyToError, TheDaemonsTextReachesTheUserUnchanged) {
  // The code must not influence the text: all three give a chain of just the daemon's message,
  // without a prefix.
  for (auto code : {proto::ErrorCode::NotFound, proto::ErrorCode::Refused, proto::ErrorCode::Failed}) {
    auto e = reply_to_error(proto::viewer_message::Error{code, "no session 7"});
    EXPECT_EQ(e.chain(), std::vector<std::string>{"no session 7"});
  }
  EXPECT_EQ(reply_to_error(proto::viewer_message::Error{}).message(), "");
  // The name comes from the kind of reply; its value, 5, does not appear.
  EXPECT_EQ(reply_to_error(proto::reply::Pong{5}).chain(), std::vector<std::string>{"unexpected reply: pong"});
  EXPECT_EQ(reply_to_error(proto::reply::Sessions{}).message(), "unexpected reply: sessions");
}

TEST(CreatedSessionId, ReadsTheNewSessionOrFails) {
  proto::SessionInfo info;
  info.id = 42;
  info.title = "t";
  auto created = framed(proto::reply::SessionCreated{info});
  EXPECT_EQ(created_session_id(created), 42u);

  auto refused = framed(proto::viewer_message::Error{proto::ErrorCode::Refused, "not allowed"});
  try {
    created_session_id(refused);
    ADD_FAILURE() << "accepted an error reply";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "not allowed");
  }
  // A valid reply of the wrong kind must throw too, rather than yield some id.
  auto pong = framed(proto::reply::Pong{1});
  EXPECT_THROW(created_session_id(pong), base::Error);
}

}  // namespace
}  // namespace zezozuzizovu
