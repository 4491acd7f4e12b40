/*
 * Runs the client's real coroutines against daemons scripted in the same process, and checks the
 * requests they send and the error texts they end with. run_with_daemon listens on a socket in a
 * temporary directory, gives each accepted connection its script, and drives client and scripts on
 * one io_context in the calling thread. A script reads framed requests and writes framed replies;
 * its return closes the connection. The attach tests add a PTY as the user's terminal, with a
 * thread that collects what is written to it. Since client and scripts share one thread, a script
 * has to wait with timers, because a blocking call would stop the client too.
 */
#include "client/client.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "client/attach.hpp"
#include "base/pty.hpp"
#include "proto/approval_info.hpp"
#include "proto/reply.hpp"
#include "proto/reply_writers.hpp"
#include "proto/session_event.hpp"
#include "proto/session_info.hpp"
#include "proto/stream.hpp"
#include "proto/wire_request.hpp"
#include "proto/wire_stream.hpp"
#include "client/commands.hpp"
#include "screen/paint_test_util.hpp"

namespace zezozuzizovu {
namespace {

namespace asio = boost::asio;
namespace proto = ferrowlight_proto;

// Owns a fresh directory for one test and deletes it with its contents at the end of the scope.
// The socket lives inside it, so two cases that each make a TempHome cannot meet on the same path.
struct TempHome {
  TempHome() {
    // mkdtemp replaces the six X in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/client-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempHome() { std::filesystem::remove_all(path); }
  // Leaves the session socket unset, so the client goes to the control socket at <path>/sock,
  // which is where run_with_daemon listens.
  StateHome home() const { return StateHome{path, std::nullopt}; }
  std::filesystem::path path;
};

// What a scripted daemon does with one accepted connection.
using Script = std::function<asio::awaitable<void>(base::UnixSocket&)>;

// Gives the next whole frame, or nothing once the connection ends or fails; a frame cut off by the
// end is lost. The caller keeps one `buf` for the life of the connection, since a read may bring
// the start of the following frame along.
asio::awaitable<std::optional<proto::FrameMessage>> read_request_frame(base::UnixSocket& s, proto::FrameBuffer& buf) {
  std::vector<uint8_t> chunk(65536);
  for (;;) {
    // Tried before reading: a client may write its hello and a request together, and both can
    // arrive in one read. Reading first would then wait for bytes the client has no reason to
    // send.
    if (auto m = buf.take()) co_return m;
    boost::system::error_code ec;
    // redirect_error puts a closed or reset connection into `ec`, so the script ends by an
    // ordinary return instead of an exception.
    size_t n = co_await s.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) co_return std::nullopt;
    buf.append({chunk.data(), n});
  }
}

// Only refers to the bytes, so the caller's vector must stay alive until the await is over.
asio::awaitable<void> send_bytes(base::UnixSocket& s, const std::vector<uint8_t>& bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
}

// Frames all the replies into one buffer and writes them together, so the client may receive
// several in a single read. An empty list sends nothing, which is how a script stays silent.
asio::awaitable<void> send_replies(base::UnixSocket& s, const std::vector<proto::Reply>& replies) {
  std::vector<uint8_t> out;
  for (auto& r : replies) proto::frame_reply(r, out);
  co_await send_bytes(s, out);
}

// Runs `client` against a daemon on <home>/sock that follows `script`;
// once the client is done the script gets a moment to read what was left.
// With several scripts, each one serves the next accepted connection.
void run_with_daemon(const TempHome& t, std::vector<Script> scripts, std::function<asio::awaitable<void>()> client) {
  // Declared before the other locals and so destroyed last of them. Coroutines still suspended are
  // dropped with it, while the `scripts` and `client` parameters, whose captures they use, are
  // still alive.
  asio::io_context io;
  // Listening starts before any coroutine runs, so the client's connect succeeds even if the
  // accept loop has not had its turn yet.
  auto acceptor = base::listen_unix(io.get_executor(), (t.path / "sock").string());
  bool script_done = false;
  bool client_done = false;
  // Each connection is served as it comes, while the earlier ones still are.
  size_t scripts_left = scripts.size();
  // Accepts as many connections as there are scripts, in order. A further connection would get no
  // answer.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto& script : scripts) {
          // Shared with the coroutine below, because this loop goes on to the next accept while
          // the script still uses its socket. The socket closes when the script's coroutine is
          // finished and its last owner is gone.
          auto s = std::make_shared<base::UnixSocket>(co_await base::accept_unix(acceptor));
          asio::co_spawn(
              io,
              [&script, s, &scripts_left, &script_done]() -> asio::awaitable<void> {
                // `script` refers to an element of the `scripts` vector, which keeps the lambda
                // and its captures alive for as long as the coroutine runs.
                co_await script(*s);
                // With two scripts the count goes 2, 1, 0 and the flag is set by whichever ends
                // last. A script that ends by an exception is not counted, and the wait below then
                // lasts its full time.
                if (--scripts_left == 0) script_done = true;
              },
              asio::detached);
        }
      },
      asio::detached);
  std::exception_ptr failure;
  // The client's exception is kept here and not thrown inside the loop, so the scripts can still
  // finish before the test sees it.
  asio::co_spawn(io, client(), [&](std::exception_ptr e) {
    failure = e;
    client_done = true;
  });
  using Clock = std::chrono::steady_clock;
  // Bounds the whole client run, so a client that hangs fails the test instead of blocking it.
  // run_one_until runs at most one handler per call, so the flag is looked at after each.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!client_done && Clock::now() < deadline) io.run_one_until(deadline);
  EXPECT_TRUE(client_done) << "the client did not finish";
  // A script that only holds its connection open, such as one with a 5 s timer, is cut off after
  // this half second and does not slow the test down by its full wait.
  const auto grace = Clock::now() + std::chrono::milliseconds(500);
  while (!script_done && Clock::now() < grace) io.run_one_until(grace);
  // Comes last, so that a script's final steps, such as copying the inputs it saw, have had their
  // chance even when the client failed.
  if (failure) std::rethrow_exception(failure);
}

void run_with_daemon(const TempHome& t, Script script, std::function<asio::awaitable<void>()> client) {
  run_with_daemon(t, std::vector<Script>{std::move(script)}, std::move(client));
}

// Turns the outcome into a text to compare: the error with its causes on one line, or "(no
// error)". An exception of another type passes through and fails the test.
std::string error_of(std::function<void()> f) {
  try {
    f();
  } catch (const base::Error& e) {
    return e.one_line();
  }
  return "(no error)";
}

// What the scripted daemon does with one request: these replies, or it
// closes the connection.
struct Turn {
  // Sent in this order in one write; left empty, the request goes unanswered and the script reads
  // the next one.
  std::vector<proto::Reply> replies;
  // Takes precedence over `replies`: they are not sent when this is set.
  bool close = false;
};
using Answer = std::function<Turn(const proto::Request&)>;

// Answers the hello with `hello` (closing after anything but helloOk), then
// each request in turn by `answer`.
asio::awaitable<void> scripted(base::UnixSocket& s, proto::Reply hello, Answer answer) {
  // One buffer for the hello and all later requests, since bytes of a later request may already be
  // in it.
  proto::FrameBuffer buf;
  auto first = co_await read_request_frame(s, buf);
  if (!first) co_return;
  const std::vector<proto::Reply> greeting{hello};
  // Sent before its kind is looked at, so a rejection still reaches the client ahead of the close.
  co_await send_replies(s, greeting);
  if (!std::holds_alternative<proto::reply::HelloOk>(hello)) co_return;
  for (;;) {
    auto m = co_await read_request_frame(s, buf);
    if (!m) co_return;
    auto request = proto::read_request(m->root<proto::schema::Request>());
    const Turn turn = answer(request);
    if (turn.close) co_return;
    co_await send_replies(s, turn.replies);
  }
}

// The lambda is not a coroutine itself: it passes copies to scripted, which takes them by value
// and keeps them in its own frame. Without a second argument the hello is accepted.
Script daemon(Answer answer, proto::Reply hello = proto::reply::HelloOk{}) {
  return [answer, hello](base::UnixSocket& s) { return scripted(s, hello, answer); };
}

// The code is NotFound whatever the text says; the tests compare the text alone.
proto::Reply error_reply(std::string text) { return proto::viewer_message::Error{proto::ErrorCode::NotFound, std::move(text)}; }

TEST(ConnectDaemon, WithoutADaemonTheErrorNamesTheSocketAndTheStartCommand) {
  TempHome t;
  std::string text = error_of([&] {
    // The directory exists but nothing has created the socket in it, hence error 2. A leftover
    // socket file without a listener gives error 111 instead, which has its own test below.
    const StateHome home = t.home();
    block_on([&]() -> asio::awaitable<void> { co_await connect_daemon(home); });
  });
  EXPECT_EQ(text, fmt::format("connecting to {}/sock (is `ferrowlight start` running?): "
                              "No such file or directory (os error 2)",
                              t.path.string()));
}

TEST(ConnectDaemon, ASocketPathTooLongForAnAddressFailsWithTheSameText) {
  // The path comes to 5 + 120 + 5 = 130 bytes with "/sock", more than the 108 a Unix socket
  // address holds on Linux. The failure therefore comes before any connection attempt, yet must
  // carry the same outer text.
  StateHome home{std::filesystem::path("/tmp/" + std::string(120, 'x')), std::nullopt};
  std::vector<std::string> chain;
  try {
    block_on([&]() -> asio::awaitable<void> { co_await connect_daemon(home); });
  } catch (const base::Error& err) {
    chain = err.chain();
  }
  // The outer text and at least one cause beneath it. The wording of the cause is left open.
  ASSERT_GE(chain.size(), 2u);
  EXPECT_EQ(chain[0], fmt::format("connecting to {}/sock (is `ferrowlight start` running?)", home.home.string()));
}

TEST(ReadDaemonMessage, AnOversizeFrameFailsOnItsLengthAndTheLimitItselfIsRead) {
  TempHome t;
  // helloOk, then a length of 1,048,577 without a body.
  auto oversize = [](base::UnixSocket& s) -> asio::awaitable<void> {
    proto::FrameBuffer buf;
    auto hello = co_await read_request_frame(s, buf);  // named: see StreamPeer::drain
    std::vector<uint8_t> out;
    proto::frame_reply(proto::reply::HelloOk{}, out);
    uint32_t len = proto::max_frame_bytes + 1;
    // Lowest byte first: 1,048,577 is 0x00100001 and goes out as 01 00 10 00. It follows helloOk
    // in the same write, so the client may already hold it when connect_daemon returns.
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(len >> (8 * i)));
    co_await send_bytes(s, out);
    // Keeps the connection open, so the error can only come from the length and not from the end
    // of the stream.
    asio::steady_timer hold(co_await asio::this_coro::executor, std::chrono::seconds(5));
    co_await hold.async_wait(asio::use_awaitable);
  };
  EXPECT_EQ(error_of([&] {
              const StateHome home = t.home();
              run_with_daemon(t, oversize, [&]() -> asio::awaitable<void> {
                auto conn = co_await connect_daemon(home);
                auto message = co_await read_daemon_message(conn);
              });
            }),
            "frame of 1048577 bytes exceeds the 1048576 byte limit");
}

// The ID column is four wide plus a space, so "3" is padded while "12345" moves the rest of its
// line one place to the right. The value is not cut.
TEST(SessionTable, ColumnsPadAndLongValuesPushTheLine) {
  proto::SessionInfo a;
  a.id = 3;
  a.title = "bash";
  a.command = "/bin/bash";
  a.cols = 100;
  a.rows = 30;
  // A session with a controller shows it as viewer3; the second one leaves the field unset and
  // shows "-".
  a.controller = 3;
  proto::SessionInfo b;
  b.id = 12345;
  b.title = "t";
  b.command = "c";
  b.cols = 80;
  b.rows = 24;
  // Set to zero is not the same as unset: it prints exit:0, whereas the first session, without a
  // value, counts as running.
  b.exited = 0;
  EXPECT_EQ(format_session_table({}), "ID   STATE    SIZE    CTRL       TITLE / COMMAND\n");
  EXPECT_EQ(format_session_table({a, b}),
            "ID   STATE    SIZE    CTRL       TITLE / COMMAND\n"
            "3    running  100x30  viewer3    bash (/bin/bash)\n"
            "12345 exit:0   80x24   -          t (c)\n");
}

TEST(Approvals, EmptyAndOneRequest) {
  EXPECT_EQ(format_approvals({}), "no pending requests\n");
  proto::ApprovalInfo a;
  a.id = 4;
  a.requester = 5;
  a.requester_title = "agent";
  a.target = 2;
  a.target_title = "main";
  EXPECT_EQ(format_approvals({a}),
            "4: session 5 (agent) wants to join session 2 (main)'s sandbox   "
            "[ferrowlight approve 4 | ferrowlight deny 4]\n");
  // The second argument counts requests that were left out of the list, and adds a line of its own
  // after those shown.
  EXPECT_EQ(format_approvals({a}, 3),
            "4: session 5 (agent) wants to join session 2 (main)'s sandbox   "
            "[ferrowlight approve 4 | ferrowlight deny 4]\n3 more not listed\n");
  // A count of 255 is printed as a lower bound. With some left out, an empty list must not claim
  // that there are no pending requests.
  EXPECT_EQ(format_approvals({}, 255), "255 or more not listed\n");
}

// Texts of a first answer other than helloOk, and of none at all.
TEST(ConnectDaemon, AnswersOtherThanHelloOkFailTheConnection) {
  // Not called in these cases: scripted returns after any greeting other than helloOk.
  auto nothing = [](const proto::Request&) { return Turn{}; };
  // Reads the hello before it hangs up. On Linux, closing a Unix socket with unread bytes in it
  // gives the other side a reset instead of a plain end of stream, and the error text would
  // differ.
  Script hangs_up = [](base::UnixSocket& s) -> asio::awaitable<void> {
    proto::FrameBuffer buf;
    auto hello = co_await read_request_frame(s, buf);  // named: see StreamPeer::drain
  };
  struct Case {
    Script daemon;
    std::string error;
  } cases[] = {
      {daemon(nothing, proto::reply::Rejected{"local clients are not accepted"}),
       "rejected: local clients are not accepted"},
      {daemon(nothing, proto::reply::Pong{1}), "unexpected reply: pong"},
      {hangs_up, "daemon closed the connection"},
  };
  for (auto& c : cases) {
    TempHome t;
    const StateHome home = t.home();
    // Goes through cli_main with a plain listing, so the text is checked as it leaves a whole
    // command and not just connect_daemon.
    EXPECT_EQ(error_of([&] { run_with_daemon(t, c.daemon, [&] { return cli_main(home, commands::Ls{}, false); }); }),
              c.error);
  }
}

// A daemon that takes the connection and then never answers (a stopped or
// overloaded one) fails the command with a clear error instead of hanging.
TEST(ConnectDaemon, ADaemonThatNeverAnswersFailsAtTheDeadline) {
  using namespace std::chrono_literals;
  // Holds the connection for 2 s, well past the client's 200 ms. Closing sooner would end the wait
  // with "daemon closed the connection" and leave the deadline untested.
  Script silent = [](base::UnixSocket& s) -> asio::awaitable<void> {
    proto::FrameBuffer buf;
    auto hello = co_await read_request_frame(s, buf);  // named: see StreamPeer::drain
    asio::steady_timer wait(co_await asio::this_coro::executor, 2s);
    co_await wait.async_wait(asio::use_awaitable);
  };
  // Passes the hello and goes silent only after the request, so the second case times the wait for
  // a reply separately from the wait for the hello.
  Script answers_hello_only = [](base::UnixSocket& s) -> asio::awaitable<void> {
    proto::FrameBuffer buf;
    auto hello = co_await read_request_frame(s, buf);
    const std::vector<proto::Reply> ok{proto::reply::HelloOk{}};  // named: see send_request
    co_await send_replies(s, ok);
    auto request = co_await read_request_frame(s, buf);
    asio::steady_timer wait(co_await asio::this_coro::executor, 2s);
    co_await wait.async_wait(asio::use_awaitable);
  };
  {
    TempHome t;
    const StateHome home = t.home();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of([&] {
                run_with_daemon(t, silent, [&]() -> asio::awaitable<void> {
                  DaemonConnection conn = co_await connect_daemon(home, 200ms);
                });
              }),
              "the daemon did not answer within 200 ms");
    // The expected time is the 200 ms deadline plus up to 500 ms in which run_with_daemon waits
    // for the script, about 700 ms. The bound stays below the script's own 2 s, so a client that
    // waited for the close would be caught.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  }
  {
    TempHome t;
    const StateHome home = t.home();
    EXPECT_EQ(error_of([&] {
                run_with_daemon(t, answers_hello_only, [&]() -> asio::awaitable<void> {
                  // Uses the default limit of 30 s, so the 200 ms in the error can only stem from
                  // next_reply_within.
                  DaemonConnection conn = co_await connect_daemon(home);
                  const proto::Request request = proto::request::ListSessions{};
                  co_await send_request(conn, request);
                  ReceivedMessage reply = co_await next_reply_within(conn, 200ms);
                });
              }),
              "the daemon did not answer within 200 ms");
  }
}

TEST(ConnectDaemon, ASocketFileNobodyListensOnIsNoDaemon) {
  TempHome t;
  {
    asio::io_context io;
    // Closed at once: the file stays, nobody listens.
    base::listen_unix(io.get_executor(), (t.path / "sock").string());
  }
  // Without the file the connect would fail with error 2, and the test would repeat the
  // missing-socket case instead of reaching a refused connection.
  ASSERT_TRUE(std::filesystem::exists(t.path / "sock"));
  const StateHome home = t.home();
  EXPECT_EQ(error_of([&] { block_on([&] { return cli_main(home, commands::Ls{}, false); }); }),
            fmt::format("connecting to {}/sock (is `ferrowlight start` running?): Connection refused (os error 111)",
                        t.path.string()));
}

// kill and rename succeed only once the daemon has shown it got past them.
// A session list the daemon resends on its own (after missed events, or on
// a connection carried across an upgrade) is not the answer.
TEST(KillAndRename, SucceedOnlyOnceConfirmed) {
  enum class Daemon { closes, refuses, confirms, confirms_after_a_push, confirms_after_a_resent_list };
  auto answer = [](Daemon d) {
    return [d](const proto::Request& r) -> Turn {
      // Handled first and alike for all the daemons, so under `refuses` a pong still follows the
      // error reply. The client has to fail on the error and not take the later pong for success.
      // The ping's own value is sent back.
      if (auto* p = std::get_if<proto::request::Ping>(&r)) {
        Turn t;
        if (d == Daemon::confirms_after_a_push)
          t.replies.push_back(proto::reply::SessionEventPush{1, proto::session_event::Bell{}});
        if (d == Daemon::confirms_after_a_resent_list) t.replies.push_back(proto::reply::Sessions{});
        t.replies.push_back(proto::reply::Pong{p->value});
        return t;
      }
      // Closes on the kill or rename itself, so the client's ping is never answered.
      if (d == Daemon::closes) return Turn{{}, true};
      if (d == Daemon::refuses) return Turn{{error_reply("no session 9")}};
      // An accepted kill or rename gets no reply, just as from a real daemon; the pong is the only
      // sign that it was passed.
      return Turn{};
    };
  };
  struct Case {
    Commands command;
    Daemon daemon;
    std::string error;
  } cases[] = {
      {commands::Kill{9}, Daemon::closes, "daemon closed the connection"},
      {commands::Kill{9}, Daemon::refuses, "no session 9"},
      {commands::Kill{9}, Daemon::confirms, "(no error)"},
      {commands::Kill{9}, Daemon::confirms_after_a_push, "(no error)"},
      {commands::Rename{9, "x"}, Daemon::closes, "daemon closed the connection"},
      {commands::Rename{9, "x"}, Daemon::refuses, "no session 9"},
      {commands::Rename{9, "x"}, Daemon::confirms, "(no error)"},
      {commands::Rename{9, "x"}, Daemon::confirms_after_a_resent_list, "(no error)"},
  };
  for (auto& c : cases) {
    TempHome t;
    const StateHome home = t.home();
    EXPECT_EQ(error_of([&] {
                run_with_daemon(t, daemon(answer(c.daemon)), [&] { return cli_main(home, c.command, false); });
              }),
              c.error)
        << command_name(c.command) << " " << static_cast<int>(c.daemon);
  }
}

TEST(RequestConfirmed, OnlyTheResolutionOfThisRequestTheWayAskedConfirms) {
  using proto::viewer_message::ApprovalResolved;
  struct Case {
    bool allow;
    // Sent together in answer to the single approve. In the third case only request 8 is resolved,
    // so the client keeps waiting for 7 until its window ends. In the last one the resolution
    // comes first and names who decided, so it has to win over the error behind it.
    std::vector<proto::Reply> replies;
    std::string error;
  } cases[] = {
      {true, {ApprovalResolved{7, true, "cli"}}, "(no error)"},
      {false, {ApprovalResolved{7, false, "cli"}}, "(no error)"},
      {true, {ApprovalResolved{8, true, "cli"}}, "no confirmation from the daemon for request 7"},
      {true, {error_reply("approval 7 is not pending")}, "approval 7 is not pending"},
      // Settled the other way by someone else just before our answer.
      {true, {ApprovalResolved{7, false, "phone"}, error_reply("approval 7 is not pending")},
       "request 7 was already decided by phone"},
  };
  for (auto& c : cases) {
    TempHome t;
    const StateHome home = t.home();
    // Also checks the request as it arrives on the wire: the id and the allow flag must match what
    // the caller asked for.
    auto answer = [&](const proto::Request& r) {
      auto* a = std::get_if<proto::request::Approve>(&r);
      EXPECT_TRUE(a && a->request_id == 7 && a->allow == c.allow);
      return Turn{c.replies};
    };
    EXPECT_EQ(error_of([&] {
                // A 300 ms window instead of the default 2 s, since the case without a
                // confirmation waits it out in full.
                run_with_daemon(t, daemon(answer),
                                [&] { return request_confirmed(home, 7, c.allow, std::chrono::milliseconds(300)); });
              }),
              c.error);
  }
}

// The attached terminal on a PTY of ours, against a daemon that speaks the
// session stream by script.
class AttachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Rows come first here, while the protocol's sizes carry columns first: this terminal is the
    // 80 by 24 the tests expect in the client's resize.
    pty_ = base::open_pty(base::PtySize{24, 80});
    // Needs its own thread, because the test thread is busy running the io_context. Left unread,
    // the PTY would fill up and the client's writes to the terminal would block.
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        // Read outside the lock, so the test can look at the screen while this waits. On Linux the
        // read fails once the last slave handle is closed, which is how the thread ends.
        ssize_t n = ::read(pty_.master.get(), buf, sizeof buf);
        if (n <= 0) return;
        // Asked where the cursor is, as a terminal would be on the way out.
        if (std::string_view(buf, static_cast<size_t>(n)).find("\x1b[6n") != std::string_view::npos)
          (void)::write(pty_.master.get(), "\x1b[3;7R", 6);
        std::lock_guard lk(mutex_);
        screen_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  void TearDown() override {
    // The client's reader of standard input may still wait for a key.
    (void)::write(pty_.master.get(), "\n", 1);
    // Gives that reader time to take the newline before the slave is closed beneath it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Has to come before the join: closing the slave is what ends the blocking read in the reader
    // thread.
    pty_.slave.reset();
    reader_.join();
  }

  // Returns a copy, as the reader thread may append to the original at any moment.
  std::string screen() {
    std::lock_guard lk(mutex_);
    return screen_;
  }
  // Looks once and does not sleep, so a script may poll it from the io thread. The waiting
  // variant, shows, blocks for up to 200 * 10 ms = 2 s and belongs after the attach has ended.
  bool screen_text_has(std::string_view text) { return screen().find(text) != std::string::npos; }
  // The client has written `text` to the terminal; what it wrote may still
  // be on its way through the PTY when the attachment has ended.
  bool shows(std::string_view text) {
    for (int i = 0; i < 200; ++i) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Runs attach_session for session 5 until it ends; the home carries a
  // session socket, so there is no second connection for prompts, unless
  // `prompts` asks for one.
  std::string attach(Script script) { return attach(std::vector<Script>{std::move(script)}); }
  std::string attach(std::vector<Script> scripts, bool prompts = false) {
    // Both paths lead to the same listener. With the session socket set, a second script serves a
    // reconnect; with it reset, the client's extra connection for prompts takes the second script.
    StateHome home{t_.path, t_.path / "sock"};
    if (prompts) home.session_socket.reset();
    TerminalIo io{pty_.slave.get(), pty_.slave.get()};
    return error_of([&] { run_with_daemon(t_, std::move(scripts), [&] { return attach_session(home, 5, io); }); });
  }

  TempHome t_;
  base::PtyPair pty_;
  std::thread reader_;
  std::mutex mutex_;
  // Everything ever written, escape sequences included, and never cleared. Finding a text proves
  // that it was written, not that it is still visible.
  std::string screen_;
};

// The daemon's side of one inline attach: hello, attachInline, then the
// client's inputs in and stream messages out.
struct StreamPeer {
  explicit StreamPeer(base::UnixSocket& socket) : s(socket) {}
  // Refers to the socket run_with_daemon keeps alive for the script, so a peer must not outlive
  // its script.
  base::UnixSocket& s;
  proto::FrameBuffer buf;
  // In order of arrival after the attach. The first two are the client's takeControl and resize,
  // which is why tests look from index 2 on for what followed.
  std::vector<proto::StreamInput> inputs;

  // Returns false if the client left before the attach was answered; the script should then simply
  // return.
  asio::awaitable<bool> open() {
    auto hello = co_await read_request_frame(s, buf);
    if (!hello) co_return false;
    const std::vector<proto::Reply> welcome{proto::reply::HelloOk{}};
    co_await send_replies(s, welcome);
    auto attach = co_await read_request_frame(s, buf);
    if (!attach) co_return false;
    auto r = proto::read_request(attach->root<proto::schema::Request>());
    auto* a = std::get_if<proto::request::AttachInline>(&r);
    EXPECT_TRUE(a && a->session_id == 5 && a->attach_tag == 1 && a->painted);
    const std::vector<proto::Reply> ok{proto::reply::AttachInlineOk{}};
    co_await send_replies(s, ok);
    co_return true;
  }
  // The next input, or none at the end of the connection.
  asio::awaitable<std::optional<proto::StreamInput>> input() {
    auto m = co_await read_request_frame(s, buf);
    if (!m) co_return std::nullopt;
    proto::StreamInput in = proto::read_stream_input(m->root<proto::schema::StreamInput>());
    inputs.push_back(in);
    co_return in;
  }
  asio::awaitable<void> send(const std::vector<proto::StreamMessage>& messages) {
    std::vector<uint8_t> out;
    for (auto& m : messages) proto::frame_stream_message(out, m);
    co_await send_bytes(s, out);
  }
  // The takeControl and resize the client opens with, kept in `inputs`.
  asio::awaitable<void> skip(int n) {
    // Does not stall at the end of the connection: the remaining rounds return at once with
    // nothing.
    for (int i = 0; i < n; ++i) auto next = co_await input();
  }
  // Reads inputs until the client closes its side.
  asio::awaitable<void> drain() {
    // Also keeps the connection open. A script that returned right after its last message would
    // close the socket while the client might still be sending, and those inputs would not be
    // recorded.
    for (;;) {
      auto next = co_await input();
      if (!next) break;
    }
  }
};

// The session and tag repeat what open checks in the client's attach request. The size is the
// session's own, which may differ from the terminal's.
proto::StreamMessage attached(uint16_t cols, uint16_t rows) {
  proto::stream_message::Attached a;
  a.session_id = 5;
  a.attach_tag = 1;
  a.info->id = 5;
  a.info->cols = cols;
  a.info->rows = rows;
  return a;
}
proto::StreamMessage session_event(proto::SessionEvent e) { return proto::stream_message::Event{std::move(e)}; }
// The message most scripts finish with: it lets attach_session return without an error, after
// which the client closes and drain comes to its end.
proto::StreamMessage exited() { return session_event(proto::session_event::Exited{0}); }
proto::StreamMessage chunk(std::vector<uint8_t> data) { return proto::stream_message::SnapshotChunk{std::move(data)}; }
proto::StreamMessage snapshot_end() { return proto::stream_message::SnapshotEnd{}; }
proto::StreamMessage snapshot_begin(uint64_t length) { return proto::stream_message::SnapshotStart{0, length}; }

bool is_refresh(const proto::StreamInput& in) { return std::holds_alternative<proto::stream_input::Refresh>(in); }

TEST_F(AttachTest, OpensWithControlAndTheTerminalsSizeAndPaintsTheSnapshot) {
  std::vector<proto::StreamInput> seen;
  EXPECT_EQ(attach([&](base::UnixSocket& s) -> asio::awaitable<void> {
              StreamPeer peer{s};
              if (!co_await peer.open()) co_return;
              co_await peer.skip(2);
              auto body = testing::snapshot_after("hello-from-5");
              const std::vector<proto::StreamMessage> messages{attached(80, 24), snapshot_begin(body.size()),
                                                               chunk(body), snapshot_end(), exited()};
              co_await peer.send(messages);
              co_await peer.drain();
              // Copied out after drain, when no more inputs can come, because the peer disappears
              // with the script.
              seen = peer.inputs;
            }),
            "(no error)");
  ASSERT_GE(seen.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<proto::stream_input::TakeControl>(seen[0]));
  const proto::StreamInput resize = proto::stream_input::Resize{80, 24, 0, 0};
  EXPECT_EQ(seen[1], resize);
  EXPECT_TRUE(shows("hello-from-5"));
}

// A daemon's paint is written as it came, then the output it held back; an
// older daemon's state snapshot (above) is still decoded and painted.
TEST_F(AttachTest, APaintedSnapshotIsWrittenAsItCame) {
  EXPECT_EQ(attach([&](base::UnixSocket& s) -> asio::awaitable<void> {
              StreamPeer peer{s};
              if (!co_await peer.open()) co_return;
              // Carries its own cursor home and clear, since the client is to pass these bytes on
              // undecoded. The text at the end of the snapshot must follow without a gap, which is
              // why the check looks for both parts joined.
              const std::string paint = "\x1b[H\x1b[2Jpainted-by-the-daemon";
              const std::vector<proto::StreamMessage> messages{
                  attached(80, 24), proto::stream_message::SnapshotStart{0, paint.size(), true},
                  chunk({paint.begin(), paint.end()}), proto::stream_message::SnapshotEnd{{'+', 't', 'a', 'i', 'l'}},
                  exited()};
              co_await peer.send(messages);
              co_await peer.drain();
            }),
            "(no error)");
  EXPECT_TRUE(shows("painted-by-the-daemon+tail"));
}

// The announced length is the peer's word: a corrupt one must not make the
// client try to allocate it.
TEST_F(AttachTest, AHugeAnnouncedSnapshotLengthIsNotReservedWhole) {
  EXPECT_EQ(attach([&](base::UnixSocket& s) -> asio::awaitable<void> {
              StreamPeer peer{s};
              if (!co_await peer.open()) co_return;
              auto body = testing::snapshot_after("painted-anyway");
              // Announces 2^46 bytes, or 64 TiB, and then sends a small body. The snapshot must be
              // painted when its end message comes, not once the announced length is reached.
              const std::vector<proto::StreamMessage> messages{attached(80, 24), snapshot_begin(uint64_t{1} << 46),
                                                               chunk(body), snapshot_end(), exited()};
              co_await peer.send(messages);
              co_await peer.drain();
            }),
            "(no error)");
  EXPECT_TRUE(shows("painted-anyway"));
}

TEST_F(AttachTest, AChunkWithoutABeginningIsDroppedAndAnEndWithoutOnePaintsNothing) {
  EXPECT_EQ(attach([&](base::UnixSocket& s) -> asio::awaitable<void> {
              StreamPeer peer{s};
              if (!co_await peer.open()) co_return;
              auto stray = testing::snapshot_after("stray-screen");
              auto real = testing::snapshot_after("real-screen");
              // The stray chunk is a complete, valid snapshot, so it would be painted if the
              // client kept it. The proper snapshot behind it shows that the stream goes on
              // undisturbed.
              const std::vector<proto::StreamMessage> messages{
                  attached(80, 24), chunk(stray), snapshot_end(), snapshot_begin(real.size()), chunk(real),
                  snapshot_end(), exited()};
              co_await peer.send(messages);
              co_await peer.drain();
            }),
            "(no error)");
  EXPECT_TRUE(shows("real-screen"));
  // Meaningful only after the check above: output arrives in order, so anything painted from the
  // stray chunk would be on the screen by now.
  EXPECT_EQ(screen().find("stray-screen"), std::string::npos);
}

// Sizes from the daemon are clamped before they reach the terminal; a size
// that matches the terminal's writes nothing.
TEST_F(AttachTest, ResizedEventsSetTheTerminalsSizeWithinBounds) {
  namespace se = proto::session_event;
  EXPECT_EQ(attach([&](base::UnixSocket& s) -> asio::awaitable<void> {
              StreamPeer peer{s};
              if (!co_await peer.open()) co_return;
              // 100 by 30 is written as it is, 80 by 24 matches the terminal and writes nothing,
              // 65535 is lowered to 4096 and 0 is raised to 1. The PTY itself keeps its size, as
              // nothing here acts on the sequences.
              const std::vector<proto::StreamMessage> messages{
                  attached(80, 24),
                  session_event(se::Resized{100, 30}),
                  session_event(se::Resized{80, 24}),
                  session_event(se::Resized{65535, 65535}),
                  session_event(se::Resized{0, 0}),
                  exited()};
              co_await peer.send(messages);
              co_await peer.drain();
            }),
            "(no error)");
  // The last size expected, so once it is here the earlier ones have been collected too.
  EXPECT_TRUE(shows("\x1b[8;1;1t"));
  std::string sizes;
  std::string out = screen();
  // Gathers each sequence without its escape byte. For "\x1b[8;30;100t" starting at 0 the t is at
  // 10, so ten characters from position 1 give "[8;30;100t" with the t included.
  for (size_t at = out.find("\x1b[8;"); at != std::string::npos; at = out.find("\x1b[8;", at + 1))
    sizes += out.substr(at + 1, out.find('t', at) - at) + " ";
  EXPECT_EQ(sizes, "[8;30;100t [8;4096;4096t [8;1;1t ");
}

// A screen painted at another size is fetched again once the session has
// taken the terminal's size, and only then.
TEST_F(AttachTest, ASnapshotOfAnotherSizeIsRefreshedOnceTheSessionHasTheTerminalsSize) {
  namespace se = proto::session_event;
  std::vector<proto::StreamInput> after;
  EXPECT_EQ(attach([&](base::UnixSocket& s) -> asio::awaitable<void> {
              StreamPeer peer{s};
              if (!co_await peer.open()) co_return;
              co_await peer.skip(2);
              auto wide = testing::snapshot_after("wide-screen", 100, 30);
              // The session starts at 100 by 30 against a terminal of 80 by 24. The step to 90 by
              // 30 is a change that still does not fit; the step to 80 by 24 does.
              const std::vector<proto::StreamMessage> first{attached(100, 30), snapshot_begin(wide.size()),
                                                            chunk(wide), snapshot_end(),
                                                            session_event(se::Resized{90, 30}),
                                                            session_event(se::Resized{80, 24})};
              co_await peer.send(first);
              // Waiting here ties the second snapshot to a request from the client; sent unasked,
              // it would prove nothing about the refresh.
              auto refresh = co_await peer.input();
              EXPECT_TRUE(refresh && is_refresh(*refresh));
              auto fitting = testing::snapshot_after("fitting-screen");
              const std::vector<proto::StreamMessage> second{snapshot_begin(fitting.size()), chunk(fitting),
                                                             snapshot_end(), session_event(se::Resized{80, 24}),
                                                             exited()};
              co_await peer.send(second);
              co_await peer.drain();
              // Leaves out takeControl and resize. The size check avoids forming an invalid range
              // if the client quit early.
              if (peer.inputs.size() >= 2) after.assign(peer.inputs.begin() + 2, peer.inputs.end());
            }),
            "(no error)");
  // One for the mirror painted while the session has another size, one once
  // it has the terminal's.
  EXPECT_EQ(std::count_if(after.begin(), after.end(), is_refresh), 2);
  EXPECT_TRUE(shows("fitting-screen"));
}

TEST_F(AttachTest, KeysBeforeCtrlBracketGoOutAsOneInputAndTheRestIsLost) {
  std::vector<proto::StreamInput> seen;
  // Waits up to 500 * 10 ms = 5 s for the snapshot to appear before typing, so the keys reach a
  // client that is already attached. 0x1d is Ctrl-]. The literal is split because c and d are hex
  // digits and would otherwise be read as part of the escape.
  std::thread typist([this] {
    for (int i = 0; i < 500 && screen().find("type-here") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    (void)::write(pty_.master.get(), "ab\x1d" "cd", 5);
  });
  EXPECT_EQ(attach([&](base::UnixSocket& s) -> asio::awaitable<void> {
              StreamPeer peer{s};
              if (!co_await peer.open()) co_return;
              co_await peer.skip(2);
              auto body = testing::snapshot_after("type-here");
              // No exit event here: the attachment must end through the key alone.
              const std::vector<proto::StreamMessage> messages{attached(80, 24), snapshot_begin(body.size()),
                                                               chunk(body), snapshot_end()};
              co_await peer.send(messages);
              co_await peer.drain();
              seen = peer.inputs;
            }),
            "(no error)");
  typist.join();
  // This peer never takes the terminal it is offered: the keys stay with the client.
  std::erase_if(seen, [](const proto::StreamInput& in) { return std::holds_alternative<proto::stream_input::HandTerminal>(in); });
  // takeControl, resize and a single input. A fourth entry would mean that the keys were split or
  // that "cd" was sent as well.
  ASSERT_EQ(seen.size(), 3u);
  const proto::StreamInput ab = proto::stream_input::Input{std::vector<uint8_t>{'a', 'b'}};
  EXPECT_EQ(seen[2], ab);
}

}  // namespace
}  // namespace zezozuzizovu

namespace zezozuzizovu {
namespace {

// The daemon restarted without the session: the attachment cannot go on,
// and the command says so and fails instead of passing for a detach.
// A steady screen at the terminal's size: the client hands the terminal to
// the daemon. A join request then takes it back before the prompt is drawn
// over a fresh screen. The prompts' connection comes once the attach is
// answered, so the daemon is not kept from the first screen by it.
TEST_F(AttachTest, AJoinRequestTakesTheTerminalBackFromTheDaemonForThePrompt) {
  // These flags order the two scripts against each other. Plain bools are enough, since both
  // scripts run on the io_context's one thread.
  bool answered = false;
  bool taken = false;
  bool asked_back = false;
  // Polls for up to 5 s. Waiting on a timer hands the thread to the client and the other script,
  // whose progress is what `done` waits for.
  auto wait_until = [](const std::function<bool()>& done) -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 500 && !done(); ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return done();
  };
  Script session = [&](base::UnixSocket& s) -> asio::awaitable<void> {
    StreamPeer peer{s};
    if (!co_await peer.open()) co_return;
    answered = true;
    co_await peer.skip(2);
    auto body = testing::snapshot_after("steady-screen");
    const std::vector<proto::StreamMessage> screen{snapshot_begin(body.size()), chunk(body), snapshot_end()};
    const std::vector<proto::StreamMessage> hello{attached(80, 24)};
    co_await peer.send(hello);
    co_await peer.send(screen);
    // Reads past other inputs until one matches, and returns false if the client closes first.
    auto until = [&](auto is) -> asio::awaitable<bool> {
      for (;;) {
        auto in = co_await peer.input();
        if (!in) co_return false;
        if (is(*in)) co_return true;
      }
    };
    namespace si = proto::stream_input;
    if (!co_await until([](const proto::StreamInput& in) { return std::holds_alternative<si::HandTerminal>(in); }))
      co_return;
    const std::vector<proto::StreamMessage> take{proto::stream_message::TerminalTaken{}};
    co_await peer.send(take);
    // Must be the very next input: after terminalTaken nothing else may come ahead of
    // terminalReady.
    auto ready = co_await peer.input();
    EXPECT_TRUE(ready && std::holds_alternative<si::TerminalReady>(*ready));
    // Lets the other script send its join request. Sent earlier, the request could arrive while
    // the client still had the terminal, and there would be nothing to take back.
    taken = true;
    if (!co_await until([](const proto::StreamInput& in) { return std::holds_alternative<si::ReturnTerminal>(in); }))
      co_return;
    asked_back = true;
    const std::vector<proto::StreamMessage> back{proto::stream_message::TerminalReturned{}};
    co_await peer.send(back);
    if (!co_await until([](const proto::StreamInput& in) { return std::holds_alternative<si::Refresh>(in); }))
      co_return;
    co_await peer.send(screen);
    // The exit event has to wait for this, or the attachment could end before the prompt is drawn.
    EXPECT_TRUE(co_await wait_until([&] { return screen_text_has("wants to join"); })) << "no prompt";
    const std::vector<proto::StreamMessage> end{exited()};
    co_await peer.send(end);
    co_await peer.drain();
  };
  Script prompts = [&](base::UnixSocket& s) -> asio::awaitable<void> {
    EXPECT_TRUE(answered) << "the prompts' connection came before the attach was answered";
    proto::FrameBuffer buf;
    auto hello = co_await read_request_frame(s, buf);
    if (!hello) co_return;
    const std::vector<proto::Reply> welcome{proto::reply::HelloOk{}};
    co_await send_replies(s, welcome);
    if (!co_await wait_until([&] { return taken; })) co_return;
    std::vector<uint8_t> out;
    proto::ApprovalInfo request{7, 3, "builder", 5, "reviewer", 0, 0};
    proto::frame_viewer_message(out, proto::viewer_message::Approvals{{request}});
    co_await send_bytes(s, out);
    // Holds the prompts' connection open until the client closes it.
    for (;;) {
      auto next = co_await read_request_frame(s, buf);
      if (!next) break;
    }
  };
  EXPECT_EQ(attach(std::vector<Script>{session, prompts}, true), "(no error)");
  // The scripts return early when an expected message does not come, so these flags show that the
  // handover and the request to return really took place.
  EXPECT_TRUE(taken);
  EXPECT_TRUE(asked_back);
}

// The first script drops an attached client and the second serves its reconnect. With the session
// socket set there is no connection for prompts that could take the second script.
TEST_F(AttachTest, ADaemonThatComesBackWithoutTheSessionFailsTheAttach) {
  Script lost = [](base::UnixSocket& s) -> asio::awaitable<void> {
    StreamPeer peer(s);
    if (!co_await peer.open()) co_return;
    co_await peer.skip(2);
    s.close();
  };
  Script restarted = [](base::UnixSocket& s) -> asio::awaitable<void> {
    proto::FrameBuffer buf;
    auto hello = co_await read_request_frame(s, buf);
    const std::vector<proto::Reply> welcome{proto::reply::HelloOk{}};
    co_await send_replies(s, welcome);
    auto attach = co_await read_request_frame(s, buf);
    // Accepts the hello but refuses the attach. The command must end with its own text, not with
    // this error's.
    const std::vector<proto::Reply> gone{proto::viewer_message::Error{proto::ErrorCode::NotFound, "no session 5"}};
    co_await send_replies(s, gone);
  };
  EXPECT_EQ(attach({lost, restarted}), "the daemon went away");
}

}  // namespace
}  // namespace zezozuzizovu

