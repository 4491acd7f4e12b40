#include "server/stream.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "p2p/test_util.hpp"
#include "server/test_util.hpp"

namespace zezozuzizovu {
namespace {

namespace asio = boost::asio;
namespace proto = ferrowlight_proto;
namespace rq = ferrowlight_proto::request;
namespace sm = ferrowlight_proto::stream_message;
using namespace std::chrono_literals;
using testing::hello;
using testing::TestClient;
using testing::typed;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A local hello and an inline attach with tag 1, up to the Attached message.
asio::awaitable<sm::Attached> attach_inline(TestClient& c, uint64_t session_id) {
  co_await c.send(hello(proto::auth::Local{}));
  std::get<proto::reply::HelloOk>(*co_await c.reply());
  co_await c.send(rq::AttachInline{1, session_id});
  std::get<proto::reply::AttachInlineOk>(*co_await c.reply());
  co_return std::get<sm::Attached>(*co_await c.message());
}

// Reads a whole snapshot after its `attached` frame; returns its offset.
asio::awaitable<uint64_t> read_snapshot(TestClient& c) {
  auto start = std::get<sm::SnapshotStart>(*co_await c.message());
  uint64_t got = 0;
  for (;;) {
    auto m = *co_await c.message();
    if (std::holds_alternative<sm::SnapshotEnd>(m)) break;
    got += std::get<sm::SnapshotChunk>(m).data.size();
  }
  EXPECT_EQ(got, start.body_length);
  co_return start.output_offset;
}

TEST(SessionStream, SnapshotOutputInputAndResyncAfterAStall) {
  p2p::testing::Loop loop;
  auto ctx = testing::test_context();
  // Waits for a line, floods the terminal well past the viewer budget,
  // leaves a mark, then waits for another line and answers it.
  const std::string mark = ::testing::TempDir() + "flooded-" + std::to_string(::getpid());
  std::filesystem::remove(mark);
  auto info = ctx->registry.create_session(
      {"/bin/sh", "-c",
       "stty -echo; read x; head -c 9000000 /dev/zero | tr '\\0' a; touch '" + mark + "'; read y; echo done-$y"},
      80, 24, std::nullopt, {});
  auto pair = testing::serve_local(loop.executor(), ctx);
  auto& c = pair.client;
  loop.run([&]() -> asio::awaitable<void> {
    auto attached = co_await attach_inline(c, info.id);
    EXPECT_EQ(attached.session_id, info.id);
    EXPECT_EQ(attached.attach_tag, 1u);
    EXPECT_TRUE(attached.is_controller);
    uint64_t next = co_await read_snapshot(c);

    // Input reaches the child; stop reading while it floods. The session
    // reads its terminal whatever the viewer does, so once the flood is
    // written all but a terminal buffer of it is past the budget.
    co_await c.send_input(typed("go\n"));
    for (int i = 0; i < 1200 && !std::filesystem::exists(mark); ++i) co_await pause(50ms);
    EXPECT_TRUE(std::filesystem::exists(mark)) << "the flood did not end within a minute";
    co_await pause(300ms);

    // Everything queued before the drop arrives in order, without gaps or
    // repeats, then the notice and a fresh snapshot.
    bool resynced = false;
    uint64_t before = 0;
    while (!resynced) {
      auto m = *co_await c.message();
      if (auto* o = std::get_if<sm::Output>(&m)) {
        EXPECT_EQ(o->output_offset, next);
        next = o->output_offset + o->data.size();
        before += o->data.size();
      } else if (auto* r = std::get_if<sm::Resync>(&m)) {
        EXPECT_EQ(r->reason, "fresh snapshot");
        resynced = true;
      }
    }
    // The budget, not the flood: 4 MiB queued, plus what the socket and
    // one frame buffer hold.
    EXPECT_GT(before, 4194304u);
    EXPECT_LT(before, 6u << 20);
    std::get<sm::Attached>(*co_await c.message());
    next = co_await read_snapshot(c);

    // And the stream goes on.
    co_await c.send_input(typed("ok\n"));
    std::string tail;
    while (tail.find("done-ok") == std::string::npos) {
      auto m = *co_await c.message(20s);
      if (auto* o = std::get_if<sm::Output>(&m)) {
        EXPECT_EQ(o->output_offset, next);
        next = o->output_offset + o->data.size();
        tail.append(o->data.begin(), o->data.end());
        if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
      }
    }

    // The controller's size reaches the session, whose event comes back on
    // the stream.
    const proto::StreamInput resize = proto::stream_input::Resize{100, 30, 0, 0};
    co_await c.send_input(resize);
    const proto::SessionEvent resized = proto::session_event::Resized{100, 30};
    for (;;) {
      auto m = *co_await c.message();
      if (auto* e = std::get_if<sm::Event>(&m); e && e->event == resized) break;
      EXPECT_FALSE(std::holds_alternative<sm::Resync>(m));
      if (auto* o = std::get_if<sm::Output>(&m)) {
        EXPECT_EQ(o->output_offset, next);
        next = o->output_offset + o->data.size();
      }
    }

    // A refresh: the notice, then a new registration and its snapshot on
    // the same stream.
    co_await c.send_input(proto::stream_input::Refresh{});
    for (;;) {
      auto m = *co_await c.message();
      if (auto* r = std::get_if<sm::Resync>(&m)) {
        EXPECT_EQ(r->reason, "fresh snapshot");
        break;
      }
      if (auto* o = std::get_if<sm::Output>(&m)) {
        EXPECT_EQ(o->output_offset, next);
        next = o->output_offset + o->data.size();
      }
    }
    auto again = std::get<sm::Attached>(*co_await c.message());
    EXPECT_EQ(again.attach_tag, 1u);
    EXPECT_TRUE(again.is_controller);
    EXPECT_EQ(again.info.cols, 100);
    EXPECT_EQ(co_await read_snapshot(c), next);
  });
  ctx->registry.kill_session(info.id);
  std::filesystem::remove(mark);
}

TEST(SessionStream, KeysTypedFasterThanReadComeBackWholeAndInOrder) {
  // Keys go to the PTY from the connection and echoes to the socket from
  // the session thread; a client that reads late makes the kernel take
  // frames in part. Nothing may be lost, doubled, reordered or cut.
  p2p::testing::Loop loop;
  auto ctx = testing::test_context();
  auto info = ctx->registry.create_session({"/bin/sh", "-c", "stty raw -echo; exec cat"}, 80, 24, std::nullopt, {});
  auto pair = testing::serve_local(loop.executor(), ctx);
  auto& c = pair.client;
  loop.run([&]() -> asio::awaitable<void> {
    co_await attach_inline(c, info.id);
    uint64_t next = co_await read_snapshot(c);
    co_await pause(300ms);  // stty first
    std::string sent;
    for (int i = 0; i < 6000; ++i) {
      const char key = char('a' + i % 26);
      sent += key;
      co_await c.send_input(typed(std::string_view(&key, 1)));
      if (i % 1000 == 999) co_await pause(50ms);
    }
    std::string got;
    while (got.size() < sent.size()) {
      auto m = co_await c.message(20s);
      if (!m) break;
      if (auto* o = std::get_if<sm::Output>(&*m)) {
        EXPECT_EQ(o->output_offset, next);
        next = o->output_offset + o->data.size();
        got.append(o->data.begin(), o->data.end());
      }
      EXPECT_FALSE(std::holds_alternative<sm::Resync>(*m));
    }
    EXPECT_EQ(got, sent);
  });
  ctx->registry.kill_session(info.id);
}

TEST(SessionStream, AttachOnTheControlSocketOpensNoStream) {
  p2p::testing::Loop loop;
  auto ctx = testing::test_context();
  auto info = ctx->registry.create_session({"/bin/sh", "-c", "exec sleep 1000"}, 80, 24, std::nullopt, {});
  auto pair = testing::serve_local(loop.executor(), ctx);
  auto& c = pair.client;
  loop.run([&]() -> asio::awaitable<void> {
    co_await c.send(hello(proto::auth::Local{}));
    std::get<proto::reply::HelloOk>(*co_await c.reply());
    co_await c.send(rq::Attach{1, info.id});
    co_await c.send(rq::Ping{2});
    EXPECT_EQ(std::get<proto::reply::Pong>(*co_await c.reply()).value, 2u);
  });
  ctx->registry.kill_session(info.id);
}

}  // namespace
}  // namespace zezozuzizovu
