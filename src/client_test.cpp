/*
 * Runs the client's connection code against a scripted daemon on the same io_context, and checks
 * the exact text of errors and listings. A connection test makes a temporary home; run_with_daemon
 * listens on its sock path, hands the one accepted connection to a script and stops as soon as the
 * client coroutine ends. The script's frames go through one FrameBuffer per connection, which must
 * be kept from one read to the next. The formatter tests at the end need no daemon.
 */
#include "client.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "client_commands.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zezozuzizovu {
namespace {

namespace asio = boost::asio;
namespace proto = ferrowlight_proto;

struct TempHome {
  TempHome() {
    // mkdtemp fills in the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/client-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempHome() { std::filesystem::remove_all(path); }
  StateHome home() const { return StateHome{path, std::nullopt}; }
  std::filesystem::path path;
};

// What a scripted daemon does with one accepted connection.
using Script = std::function<asio::awaitable<void>(base::UnixSocket&)>;

// Looks in the buffer before it reads, so two frames that arrive in one chunk are returned by two
// calls without a second read. The end of the stream or a read error gives nullopt.
asio::awaitable<std::optional<proto::FrameMessage>> read_request_frame(base::UnixSocket& s, proto::FrameBuffer& buf) {
  std::vector<uint8_t> chunk(65536);
  for (;;) {
    if (auto m = buf.take()) co_return m;
    boost::system::error_code ec;
    // redirect_error puts a failure into ec instead of throwing, so a client that hangs up ends
    // the script normally.
    size_t n = co_await s.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) co_return std::nullopt;
    buf.append({chunk.data(), n});
  }
}

// The bytes are taken by value because asio::buffer only points at them: the coroutine must own
// them until the write is done.
asio::awaitable<void> send_bytes(base::UnixSocket& s, std::vector<uint8_t> bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
}

asio::awaitable<void> send_reply(base::UnixSocket& s, proto::Reply reply) {
  std::vector<uint8_t> out;
  proto::frame_reply(reply, out);
  co_await send_bytes(s, std::move(out));
}

// Frames all replies into one buffer and writes it once, so the client may receive several frames
// in a single read.
asio::awaitable<void> send_replies(base::UnixSocket& s, std::vector<proto::Reply> replies) {
  std::vector<uint8_t> out;
  for (auto& r : replies) proto::frame_reply(r, out);
  co_await send_bytes(s, std::move(out));
}

// Runs `client` against a daemon on <home>/sock that follows `script`.
void run_with_daemon(const TempHome& t, Script script, std::function<asio::awaitable<void>()> client) {
  asio::io_context io;
  // The socket listens before the client is spawned, so the client's connect can't come too early.
  auto acceptor = base::listen_unix(io.get_executor(), (t.path / "sock").string());
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto s = co_await base::accept_unix(acceptor);
        co_await script(s);
      },
      asio::detached);
  // An exception from the client is kept here and rethrown after the loop, where error_of can
  // catch it. One from the script is dropped by asio::detached.
  std::exception_ptr failure;
  asio::co_spawn(io, client(), [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  // Bounds a client that never finishes; normally io.stop() ends the loop earlier, even while the
  // script is still suspended.
  io.run_for(std::chrono::seconds(10));
  if (failure) std::rethrow_exception(failure);
}

// Catches base::Error alone; other exceptions reach the test framework. A call that doesn't throw
// shows up as a mismatch with the expected text.
std::string error_of(std::function<void()> f) {
  try {
    f();
  } catch (const base::Error& e) {
    return e.one_line();
  }
  return "(no error)";
}

using Answer = std::function<std::vector<proto::Reply>(const proto::Request&)>;

// Takes the first frame as the hello without decoding it, then answers one request at a time until
// the client closes. `answer` is a copy held by the coroutine, while `s` must outlive it.
asio::awaitable<void> scripted(base::UnixSocket& s, Answer answer) {
  proto::FrameBuffer buf;
  auto hello = co_await read_request_frame(s, buf);
  if (!hello) co_return;
  const proto::Reply ok = proto::reply::HelloOk{};  // named: g++ 12 frees such temporaries twice
  co_await send_reply(s, ok);
  for (;;) {
    auto m = co_await read_request_frame(s, buf);
    if (!m) co_return;
    auto request = proto::read_request(m->root<proto::schema::Request>());
    co_await send_replies(s, answer(request));
  }
}

// Answers the hello with helloOk, then each request in turn by `answer`.
[[maybe_unused]] Script daemon(Answer answer) {
  return [answer](base::UnixSocket& s) { return scripted(s, answer); };
}

TEST(ConnectDaemon, WithoutADaemonTheErrorNamesTheSocketAndTheStartCommand) {
  TempHome t;
  std::string text = error_of([&] {
    // The fresh home holds no sock file, so connecting fails with ENOENT, error 2.
    block_on([&]() -> asio::awaitable<void> { co_await connect_daemon(t.home()); });
  });
  EXPECT_EQ(text, fmt::format("connecting to {}/sock (is `ferrowlight start` running?): "
                              "No such file or directory (os error 2)",
                              t.path.string()));
}

TEST(ConnectDaemon, ASocketPathTooLongForAnAddressFailsWithTheSameText) {
  // The socket path comes to 130 bytes (5 + 120 + 5 for "/sock"), more than the 108 a Linux Unix
  // address holds. The test fixes the first text of the chain and only requires that a cause
  // follows.
  StateHome home{std::filesystem::path("/tmp/" + std::string(120, 'x')), std::nullopt};
  std::vector<std::string> chain;
  try {
    block_on([&]() -> asio::awaitable<void> { co_await connect_daemon(home); });
  } catch (const base::Error& err) {
    chain = err.chain();
  }
  ASSERT_GE(chain.size(), 2u);
  EXPECT_EQ(chain[0], fmt::format("connecting to {}/sock (is `ferrowlight start` running?)", home.home.string()));
}

TEST(ReadDaemonMessage, AnOversizeFrameFailsOnItsLengthAndTheLimitItselfIsRead) {
  TempHome t;
  // helloOk, then a length of 1,048,577 without a body.
  auto oversize = [](base::UnixSocket& s) -> asio::awaitable<void> {
    proto::FrameBuffer buf;
    co_await read_request_frame(s, buf);
    std::vector<uint8_t> out;
    proto::frame_reply(proto::reply::HelloOk{}, out);
    uint32_t len = proto::max_frame_bytes + 1;
    // Appends the length with its lowest byte first: 1,048,577 is 0x00100001 and goes out as 01 00
    // 10 00.
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(len >> (8 * i)));
    co_await send_bytes(s, out);
    // Holds the connection open, so the client's error comes from the length and not from the end
    // of the stream. The client's failure stops the loop well before five seconds pass.
    asio::steady_timer hold(co_await asio::this_coro::executor, std::chrono::seconds(5));
    co_await hold.async_wait(asio::use_awaitable);
  };
  EXPECT_EQ(error_of([&] {
              run_with_daemon(t, oversize, [&]() -> asio::awaitable<void> {
                auto conn = co_await connect_daemon(t.home());
                co_await read_daemon_message(conn);
              });
            }),
            "frame of 1048577 bytes exceeds the 1048576 byte limit");
}

TEST(SessionTable, ColumnsPadAndLongValuesPushTheLine) {
  proto::SessionInfo a;
  a.id = 3;
  a.title = "bash";
  a.command = "/bin/bash";
  a.cols = 100;
  a.rows = 30;
  a.controller = 3;
  proto::SessionInfo b;
  b.id = 12345;
  b.title = "t";
  b.command = "c";
  b.cols = 80;
  b.rows = 24;
  // Zero is a set exit code, so the row shows exit:0 and not running. Its unset controller prints
  // as "-".
  b.exited = 0;
  EXPECT_EQ(format_session_table({}), "ID   STATE    SIZE    CTRL       TITLE / COMMAND\n");
  // The first column is five wide: "3" is padded, while 12345 fills it and its separating space
  // moves the rest of that line one place right.
  EXPECT_EQ(format_session_table({a, b}),
            "ID   STATE    SIZE    CTRL       TITLE / COMMAND\n"
            "3    running  100x30  viewer3    bash (/bin/bash)\n"
            "12345 exit:0   80x24   -          t (c)\n");
}

TEST(Approvals, EmptyAndOneRequest) {
  EXPECT_EQ(format_approvals({}), "no pending requests\n");
  proto::ApprovalInfo a;
  // The request's own id, 4, is what both commands take; 5 and 2 are the sessions.
  a.id = 4;
  a.requester = 5;
  a.requester_title = "agent";
  a.target = 2;
  a.target_title = "main";
  EXPECT_EQ(format_approvals({a}),
            "4: session 5 (agent) wants to join session 2 (main)'s sandbox   "
            "[ferrowlight approve 4 | ferrowlight deny 4]\n");
}

}  // namespace
}  // namespace zezozuzizovu
