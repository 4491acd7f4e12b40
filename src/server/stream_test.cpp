#include "daemon/byte_stream.hpp"
#include "proto/records.hpp"
#include "proto/reply.hpp"
#include "proto/session_event.hpp"
#include "proto/session_info.hpp"
#include "server/stream.hpp"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/socket.hpp"
#include "p2p/test_util.hpp"
#include "screen/paint.hpp"
#include "server/test_util.hpp"
#include "session/registry.hpp"
#include "vt/test_util.hpp"
#include "daemon/context.hpp"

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
asio::awaitable<sm::Attached> attach_inline(TestClient& c, uint64_t session_id, bool painted = false) {
  co_await c.send(hello(proto::auth::Local{}));
  std::get<proto::reply::HelloOk>(*co_await c.reply());
  co_await c.send(rq::AttachInline{1, session_id, painted});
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

// A session running `argv`, and a local client's connection to the daemon;
// the session is killed at the end.
struct StreamCase {
  p2p::testing::Loop loop;
  std::shared_ptr<DaemonContext> ctx = testing::test_context();
  SessionInfo info;
  testing::LocalPair pair;
  explicit StreamCase(const std::vector<std::string>& argv)
      : info(ctx->registry->create_session(argv, 80, 24, std::nullopt, {})),
        pair(testing::serve_local(loop.executor(), ctx)) {}
  ~StreamCase() { ctx->registry->kill_session(info.id); }
  // Attached inline with the first snapshot read, and the program given a
  // moment to set its terminal up.
  asio::awaitable<void> attached() {
    co_await attach_inline(pair.client, info.id);
    co_await read_snapshot(pair.client);
    co_await pause(300ms);
  }
};

const std::vector<std::string> raw_cat = {"/bin/sh", "-c", "stty raw -echo; exec cat"};

TEST(SessionStream, SnapshotOutputInputAndResyncAfterAStall) {
  p2p::testing::Loop loop;
  auto ctx = testing::test_context();
  // Waits for a line, floods the terminal well past the viewer budget,
  // leaves a mark, then waits for another line and answers it.
  const std::string mark = ::testing::TempDir() + "flooded-" + std::to_string(::getpid());
  std::filesystem::remove(mark);
  auto info = ctx->registry->create_session(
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
    EXPECT_EQ(again.info->cols, 100);
    EXPECT_EQ(co_await read_snapshot(c), next);
  });
  ctx->registry->kill_session(info.id);
  std::filesystem::remove(mark);
}

TEST(SessionStream, KeysTypedFasterThanReadComeBackWholeAndInOrder) {
  // Keys go to the PTY from the connection and echoes to the socket from
  // the session thread; a client that reads late makes the kernel take
  // frames in part. Nothing may be lost, doubled, reordered or cut.
  StreamCase t(raw_cat);
  auto& [loop, ctx, info, pair] = t;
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
}

// The user's terminal as a local client would hand it over: the test types
// on the master side and reads what the daemon writes there.
struct UserTerminal {
  base::UniqueFd master, slave;
  UserTerminal() {
    int m = -1, s = -1;
    struct winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 24;
    EXPECT_EQ(::openpty(&m, &s, nullptr, nullptr, &ws), 0);
    master = base::UniqueFd(m);
    slave = base::UniqueFd(s);
    ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
    termios raw{};
    ::tcgetattr(s, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(s, TCSANOW, &raw);
  }
  // Whatever the terminal shows within 100 ms.
  asio::awaitable<std::string> drain() const {
    co_await pause(100ms);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(master.get(), buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    co_return got;
  }
  void type(std::string_view keys) const { EXPECT_EQ(::write(master.get(), keys.data(), keys.size()), ssize_t(keys.size())); }
  // What the terminal shows until `want` is in it; errno of a hang-up in
  // *error.
  asio::awaitable<std::string> read_until(std::string_view want, int* error = nullptr) const {
    std::string got;
    for (int i = 0; i < 500 && got.find(want) == std::string::npos; ++i) {
      char buf[4096];
      const ssize_t n = ::read(master.get(), buf, sizeof buf);
      if (n > 0) {
        got.append(buf, size_t(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN) {
        if (error) *error = errno;
        break;
      }
      co_await pause(10ms);
    }
    co_return got;
  }
};

asio::awaitable<void> hand_terminal(testing::LocalPair& pair, int fd) {
  std::vector<uint8_t> frame;
  proto::frame_stream_input(frame, proto::stream_input::HandTerminal{});
  if (fd < 0) {
    co_await pair.client.send_raw(std::move(frame));
    co_return;
  }
  EXPECT_EQ(base::send_with_fd(pair.client_fd, frame, fd), ssize_t(frame.size()));
}

// The next message that is neither output nor a change of controller.
asio::awaitable<proto::StreamMessage> next_not_output(TestClient& c) {
  for (;;) {
    auto m = *co_await c.message();
    if (std::holds_alternative<sm::Output>(m)) continue;
    auto* e = std::get_if<sm::Event>(&m);
    if (e && std::holds_alternative<proto::session_event::ControllerChanged>(*e->event)) continue;
    co_return m;
  }
}

// Output over the socket until `want` is in it.
asio::awaitable<std::string> output_until(TestClient& c, std::string_view want) {
  std::string output;
  while (output.find(want) == std::string::npos) {
    auto m = *co_await c.message();
    if (auto* o = std::get_if<sm::Output>(&m)) output.append(o->data.begin(), o->data.end());
  }
  co_return output;
}

// Hands `term` over and says everything before is written.
asio::awaitable<void> take_terminal(testing::LocalPair& pair, const UserTerminal& term,
                                    proto::TerminalState state = {}) {
  co_await hand_terminal(pair, term.slave.get());
  EXPECT_TRUE(std::holds_alternative<sm::TerminalTaken>(co_await next_not_output(pair.client)));
  co_await pair.client.send_input(proto::stream_input::TerminalReady{std::move(state)});
}

// A local client hands its terminal over once its screen is painted. The
// daemon writes the session's output there, filtered as the client would,
// types its keys into the session, and gives it back with the filter's state
// when the detach key comes; the keys after it are left for the client.
TEST(SessionStream, AHandedTerminalGetsTheOutputAndTypesTheKeysUntilTheDetachKey) {
  StreamCase t(raw_cat);
  auto& [loop, ctx, info, pair] = t;
  auto& c = pair.client;
  UserTerminal term;
  loop.run([&]() -> asio::awaitable<void> {
    co_await t.attached();
    proto::TerminalState state;
    state.alternate_screen = true;
    co_await take_terminal(pair, term, state);

    // A status request in the echo is answered by the session, not shown.
    term.type("A\x1b[5nB-typed");
    std::string shown = co_await term.read_until("B-typed");
    EXPECT_EQ(shown, "AB-typed");
    EXPECT_THROW((void)co_await c.frame(300ms), testing::NoFrameInTime) << "output went over the socket as well";

    term.type("C\x1d" "after-detach");
    auto back = co_await next_not_output(c);
    EXPECT_TRUE(std::holds_alternative<sm::TerminalReturned>(back));
    const auto& returned = std::get<sm::TerminalReturned>(back).state;
    EXPECT_TRUE(returned.detached);
    EXPECT_TRUE(returned.alternate_screen);

    // The stream goes on over the socket (the echo of the key before the
    // detach key may come either way); the keys after it never reached the
    // session.
    co_await c.send_input(typed("over-the-socket"));
    const std::string output = co_await output_until(c, "over-the-socket");
    const std::string on_terminal = co_await term.drain();
    EXPECT_EQ(on_terminal + output, "Cover-the-socket");
  });
}

// Only a terminal the client can read and write is taken; anything else is
// given straight back and the stream goes on as before.
TEST(SessionStream, WhatIsNotATerminalIsGivenStraightBack) {
  StreamCase t(raw_cat);
  auto& [loop, ctx, info, pair] = t;
  auto& c = pair.client;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  base::UniqueFd pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);
  // A terminal the client may only read: the daemon must not write to it.
  UserTerminal term;
  const std::string slave_path = "/proc/self/fd/" + std::to_string(term.slave.get());
  base::UniqueFd read_only(::open(slave_path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(read_only);
  loop.run([&]() -> asio::awaitable<void> {
    co_await t.attached();
    for (int fd : {pipe_read.get(), read_only.get(), -1}) {
      co_await hand_terminal(pair, fd);
      auto m = co_await next_not_output(c);
      EXPECT_EQ(m, proto::StreamMessage(sm::TerminalReturned{})) << fd;
    }
    co_await c.send_input(typed("still-here"));
    EXPECT_EQ(co_await output_until(c, "still-here"), "still-here");
  });
}

// The client gets its terminal back before anything it must draw for (a
// resize here), and whenever it asks; a client that goes away leaves the
// terminal closed behind it.
TEST(SessionStream, TheTerminalComesBackBeforeAResizeOnRequestAndIsClosedWithTheClient) {
  StreamCase t(raw_cat);
  auto& [loop, ctx, info, pair] = t;
  auto& c = pair.client;
  UserTerminal term;
  loop.run([&]() -> asio::awaitable<void> {
    co_await t.attached();
    co_await take_terminal(pair, term);
    const proto::StreamInput resize = proto::stream_input::Resize{100, 30, 0, 0};
    co_await c.send_input(resize);
    EXPECT_EQ(co_await next_not_output(c), proto::StreamMessage(sm::TerminalReturned{}));
    for (;;) {
      auto m = co_await next_not_output(c);
      auto* e = std::get_if<sm::Event>(&m);
      if (e && std::holds_alternative<proto::session_event::Resized>(*e->event)) break;
    }

    co_await take_terminal(pair, term);
    co_await c.send_input(proto::stream_input::ReturnTerminal{});
    EXPECT_TRUE(std::holds_alternative<sm::TerminalReturned>(co_await next_not_output(c)));

    // Taken once more, then the client goes: only the daemon still has the
    // terminal open, and it lets go of it.
    co_await take_terminal(pair, term);
    term.type("ping");
    EXPECT_EQ(co_await term.read_until("ping"), "ping");
    term.slave = base::UniqueFd();
    ::shutdown(pair.client_fd, SHUT_RDWR);
    int error = 0;
    (void)co_await term.read_until("never shown", &error);
    EXPECT_EQ(error, EIO) << "the daemon kept the terminal open";
  });
}

// Keys are read while the session floods the terminal too: an interrupt
// typed into a flood stops it.
TEST(SessionStream, AKeyTypedDuringAFloodOfOutputReachesTheSession) {
  StreamCase t({"/bin/sh", "-c", "trap 'printf got-int; exit 0' INT; yes flood-line; sleep 100"});
  auto& [loop, ctx, info, pair] = t;
  auto& c = pair.client;
  UserTerminal term;
  loop.run([&]() -> asio::awaitable<void> {
    co_await attach_inline(c, info.id);
    co_await read_snapshot(c);
    co_await take_terminal(pair, term);
    std::string tail;
    bool flooding = false, interrupted = false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!interrupted && std::chrono::steady_clock::now() < deadline) {
      char buf[65536];
      const ssize_t n = ::read(term.master.get(), buf, sizeof buf);
      if (n > 0) {
        tail.append(buf, size_t(n));
        if (tail.size() > 8192) tail.erase(0, tail.size() - 8192);
        if (!flooding && tail.find("flood-line") != std::string::npos) {
          flooding = true;
          term.type("\x03");
        }
        interrupted = tail.find("got-int") != std::string::npos;
      }
      co_await pause(n > 0 ? 0ms : 5ms);
    }
    EXPECT_TRUE(flooding);
    EXPECT_TRUE(interrupted) << "the interrupt never stopped the flood";
  });
}

// Asked for, the snapshot is the paint of the screen, made by the session;
// otherwise it is the terminal's state. Either shows the same screen, in
// alternate-screen programs too, without the history behind it.
TEST(SessionStream, AnInlineAttachTakesItsSnapshotPaintedWhenItAsks) {
  const std::string mark = ::testing::TempDir() + "painted-" + std::to_string(::getpid());
  std::filesystem::remove(mark);
  StreamCase t({"/bin/sh", "-c",
                "seq -f 'old %g' 1 100; printf 'under\\n\\033[?1049h\\033[31mon top\\033[0m'; touch '" + mark +
                    "'; sleep 30"});
  t.loop.run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 400 && !std::filesystem::exists(mark); ++i) co_await pause(25ms);
    co_await pause(200ms);
  });
  std::filesystem::remove(mark);
  for (bool painted : {true, false}) {
    testing::LocalPair pair = testing::serve_local(t.loop.executor(), t.ctx);
    std::vector<uint8_t> body;
    bool said_painted = !painted;
    t.loop.run([&]() -> asio::awaitable<void> {
      co_await attach_inline(pair.client, t.info.id, painted);
      auto start = std::get<sm::SnapshotStart>(*co_await pair.client.message());
      said_painted = start.painted;
      for (;;) {
        auto m = *co_await pair.client.message();
        if (std::holds_alternative<sm::SnapshotEnd>(m)) break;
        auto& chunk = std::get<sm::SnapshotChunk>(m).data;
        body.insert(body.end(), chunk.begin(), chunk.end());
      }
    });
    EXPECT_EQ(said_painted, painted);
    auto screen = snapshot_terminal(body, SnapshotKind{painted, 80, 24});
    const std::string text = vt::test::plain(screen.get());
    EXPECT_NE(text.find("on top"), std::string::npos) << painted << ": " << text;
    EXPECT_EQ(text.find("old 1\n"), std::string::npos) << painted << ": the history came along";
    if (painted) {
      // Run through a terminal, the paint leaves the primary screen under
      // the alternate one.
      static constexpr std::string_view leave = "\x1b[?1049l";
      ASSERT_EQ(vt::test::write(screen.get(), leave), vt::SUCCESS);
      EXPECT_NE(vt::test::plain(screen.get()).find("under"), std::string::npos);
    }
  }
}

TEST(SessionStream, AttachOnTheControlSocketOpensNoStream) {
  p2p::testing::Loop loop;
  auto ctx = testing::test_context();
  auto info = ctx->registry->create_session({"/bin/sh", "-c", "exec sleep 1000"}, 80, 24, std::nullopt, {});
  auto pair = testing::serve_local(loop.executor(), ctx);
  auto& c = pair.client;
  loop.run([&]() -> asio::awaitable<void> {
    co_await c.send(hello(proto::auth::Local{}));
    std::get<proto::reply::HelloOk>(*co_await c.reply());
    co_await c.send(rq::Attach{1, info.id});
    co_await c.send(rq::Ping{2});
    EXPECT_EQ(std::get<proto::reply::Pong>(*co_await c.reply()).value, 2u);
  });
  ctx->registry->kill_session(info.id);
}

}  // namespace
}  // namespace zezozuzizovu
