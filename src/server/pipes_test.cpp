/*
 * Drives a served local connection through its client end, checking how pipe requests that lead to
 * no open pipe are answered. After the hello, refused opens are sent one at a time, each matched
 * with its reply, then data and a close for ids without a pipe.
 */
#include "daemon/byte_stream.hpp"
#include "proto/reply.hpp"
#include "server/pipes.hpp"

#include <gtest/gtest.h>

#include "p2p/test_util.hpp"
#include "server/test_util.hpp"

namespace zezozuzizovu {
namespace {

namespace asio = boost::asio;
namespace proto = ferrowlight_proto;
namespace rq = ferrowlight_proto::request;
using namespace std::chrono_literals;

TEST(Pipes, RefusalsAreAnsweredAtOnceAndUnknownIdsAreIgnored) {
  p2p::testing::Loop loop;
  auto ctx = testing::test_context();
  loop.run([&]() -> asio::awaitable<void> {
    auto pair = testing::serve_local(co_await asio::this_coro::executor, ctx);
    auto& c = pair.client;
    co_await c.send(testing::hello(proto::auth::Local{}));
    EXPECT_TRUE(std::holds_alternative<proto::reply::HelloOk>(*co_await c.reply()));
    // Each entry gives port, pipe id and host: a wrong port, a trailing dot, another name, a
    // loopback address. The reason prints them as host:port, so port 80 ends the first one.
    const std::vector<std::pair<rq::PipeOpen, std::string>> refused = {
        {{80, 1, "claude.ai"}, "claude.ai:80 is not a destination this daemon relays to"},
        {{443, 2, "claude.ai."}, "claude.ai.:443 is not a destination this daemon relays to"},
        {{443, 3, "example.com"}, "example.com:443 is not a destination this daemon relays to"},
        {{443, 4, "127.0.0.1"}, "127.0.0.1:443 is not a destination this daemon relays to"},
    };
    for (const auto& [open, reason] : refused) {
      const proto::Request request = open;
      co_await c.send(request);
      auto r = co_await c.reply();
      auto* closed = r ? std::get_if<proto::viewer_message::PipeClosed>(&*r) : nullptr;
      // An ASSERT macro would not compile here, as its plain return is not allowed in a coroutine;
      // continue keeps the null pointer from being read.
      if (!closed) {
        ADD_FAILURE() << reason << ": no pipeClosed";
        continue;
      }
      EXPECT_EQ(closed->pipe_id, open.pipe_id);
      EXPECT_EQ(closed->reason, reason);
    }
    // Data and close for pipes that are not open: nothing at all; the next
    // answer is the pong.
    const proto::Request data = rq::PipeData{1, std::vector<uint8_t>(3, 1)};
    // Id 1 was refused above, so it never entered the pipe table.
    co_await c.send(data);
    co_await c.send(rq::PipeClose{7});
    co_await c.send(rq::Ping{42});
    auto pong = co_await c.reply();
    EXPECT_TRUE(pong && std::holds_alternative<proto::reply::Pong>(*pong) &&
                std::get<proto::reply::Pong>(*pong).value == 42u);
  });
}

}  // namespace
}  // namespace zezozuzizovu
