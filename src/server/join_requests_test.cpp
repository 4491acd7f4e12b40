/*
 * Exercises join approval from the table of pending requests up to a command running in another
 * session's sandbox. The first two tests drive PendingApprovals and ApprovalGuard directly; the
 * others use JoinFixture, which serves a host client and a session-socket client from one
 * DaemonContext on one loop. A test greets both clients, sends requests from one side and checks
 * what each side then receives. Replies and events share a connection, so approval_event and
 * push_like pass over what may arrive in between. The last test builds a real sandbox and skips
 * itself where the machine cannot provide one.
 */
#include "daemon/byte_stream.hpp"
#include "proto/records.hpp"
#include "proto/reply.hpp"
#include "proto/reply_writers.hpp"
#include "proto/session_event.hpp"
#include "proto/session_info.hpp"
#include "server/join_requests.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "p2p/test_util.hpp"
#include "proto/frame.hpp"
#include "server/test_util.hpp"
#include "daemon/context.hpp"
#include "session/channel.hpp"
#include "session/frozen.hpp"
#include "session/registry.hpp"

// posix_spawn takes the child's environment as an argument; the sandbox test hands down its own
// through this.
extern char** environ;

namespace zezozuzizovu {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace proto = ferrowlight_proto;
namespace rq = ferrowlight_proto::request;
namespace vm = ferrowlight_proto::viewer_message;
namespace ev = ferrowlight_proto::session_event;
using namespace std::chrono_literals;
using testing::hello;
using testing::serve_local;
using testing::test_context;
using testing::TestClient;

// Returns the reply as T or throws, so a wrong reply stops the test's coroutine there instead of
// letting it go on with a missing value. T is tried before the error case, which is why
// as<vm::Error> returns an expected error while any other T turns it into an exception carrying
// its message.
template <class T>
T as(const std::optional<proto::Reply>& r) {
  if (!r) throw std::runtime_error("the connection ended");
  if (auto* v = std::get_if<T>(&*r)) return *v;
  if (auto* e = std::get_if<vm::Error>(&*r)) throw std::runtime_error("error reply: " + e->message);
  throw std::runtime_error("another reply: " + std::to_string(r->index()));
}

// A reply that is no error at all throws from as(); a wrong code or text is only recorded and the
// test goes on.
void expect_error(const std::optional<proto::Reply>& r, proto::ErrorCode code, const std::string& text) {
  const auto e = as<vm::Error>(r);
  EXPECT_EQ(e.code, code);
  EXPECT_EQ(e.message, text);
}

// The next approval event, passing over session events.
asio::awaitable<proto::Reply> approval_event(TestClient& c, std::chrono::milliseconds limit = 10s) {
  // The limit is given afresh to each reply() call, so it bounds the wait for one reply, not the
  // whole search.
  for (;;) {
    auto r = co_await c.reply(limit);
    if (!r) throw std::runtime_error("the connection ended");
    if (std::holds_alternative<vm::ApprovalRequested>(*r) || std::holds_alternative<vm::ApprovalResolved>(*r))
      co_return *r;
  }
}

// Three requests among sessions 2, 5 and 6 cover the ways to settle one: an answer, the requester
// going away, and a withdrawal that comes too late.
TEST(PendingApprovals, IdsFromOneEachSettledOnceByWhoeverRemovesItFirst) {
  PendingApprovals a;
  auto rx = a.subscribe();
  auto [first, d1] = a.register_request(5, "five", 2, "two");
  auto [second, d2] = a.register_request(6, "six", 5, "five");
  auto [third, d3] = a.register_request(5, "five", 6, "six");
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(second.id, 2u);
  EXPECT_EQ(third.id, 3u);
  // The bound tells milliseconds from seconds: a present-day time in seconds is about 1.7 billion,
  // a thousand times too small to pass.
  EXPECT_GT(first.requested_unix_ms, 1'700'000'000'000u);
  std::vector<uint64_t> ids;
  for (const auto& i : a.list()) ids.push_back(i.id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3}));

  EXPECT_TRUE(a.resolve(2, true, "phone"));
  // The second answer returns false and changes nothing: d2 below still reads the true given by
  // the first.
  EXPECT_FALSE(a.resolve(2, false, "laptop"));
  EXPECT_EQ(d2.wait(), std::optional<bool>(true));
  // Session 5 goes: its own requests are refused, the one aimed at it stays.
  a.forget_session(5);
  // Requests 1 and 3 came from session 5, so both receivers get false. Request 2, aimed at session
  // 5, was answered earlier, which leaves the list empty.
  EXPECT_EQ(d1.wait(), std::optional<bool>(false));
  EXPECT_EQ(d3.wait(), std::optional<bool>(false));
  EXPECT_TRUE(a.list().empty());
  a.withdraw(1, reason_timeout);  // already settled: nothing happens

  std::vector<proto::ViewerMessage> seen;
  while (auto r = rx.try_recv()) {
    if (auto* v = r->value()) seen.push_back(*v);
  }
  // Events come in the order things happened: three announcements, then 2 settled by an answer,
  // then 1 and 3 by forget_session. The refused second answer and the late withdrawal add no event
  // of their own.
  const std::vector<proto::ViewerMessage> want{
      vm::ApprovalRequested{first}, vm::ApprovalRequested{second}, vm::ApprovalRequested{third},
      vm::ApprovalResolved{2, true, "phone"}, vm::ApprovalResolved{1, false, "requester gone"},
      vm::ApprovalResolved{3, false, "requester gone"}};
  EXPECT_EQ(seen, want);
}

// Two guards go out of scope with no decision made. The first reports its default reason, the
// second the one chosen by timed_out(), and these are the two ways request_approval can leave its
// wait without an answer.
TEST(PendingApprovals, AGuardDroppedUndecidedWithdrawsWithItsReason) {
  auto a = std::make_shared<PendingApprovals>();
  auto rx = a->subscribe();
  auto [one, d1] = a->register_request(1, "", 2, "");
  auto [two, d2] = a->register_request(1, "", 2, "");
  { ApprovalGuard g(a, one.id); }
  {
    ApprovalGuard g(a, two.id);
    g.timed_out();
  }
  // A withdrawn request delivers no decision at all, so wait() gives nullopt, unlike the false
  // that forget_session sends.
  EXPECT_EQ(d1.wait(), std::nullopt);
  EXPECT_TRUE(a->list().empty());
  std::vector<proto::ViewerMessage> seen;
  while (auto r = rx.try_recv())
    if (auto* v = r->value(); v && std::holds_alternative<vm::ApprovalResolved>(*v)) seen.push_back(*v);
  const std::vector<proto::ViewerMessage> want{vm::ApprovalResolved{1, false, "requester gone"},
                                               vm::ApprovalResolved{2, false, "timeout"}};
  EXPECT_EQ(seen, want);
}

// A daemon's request server with two host sessions: `own` (the requester,
// whose session socket `inside` is) and `target`, and a host client.
struct JoinFixture {
  // Declared first and so destroyed last: the connections served on its executor are gone before
  // the loop is.
  p2p::testing::Loop loop;
  std::shared_ptr<DaemonContext> ctx = test_context();
  // With no input cat just waits, so both sessions stay alive until the destructor kills them.
  SessionInfo own = ctx->registry->create_session({"/bin/cat"}, 80, 24, std::nullopt, {});
  SessionInfo target = ctx->registry->create_session({"/bin/cat"}, 80, 24, std::nullopt, {});
  testing::LocalPair host = serve_local(loop.executor(), ctx);
  // The origin is what makes this a session-socket connection; its hello is the same as the
  // host's.
  testing::LocalPair inside = serve_local(loop.executor(), ctx, origin::Session{own.id});
  ~JoinFixture() {
    // Walks the registry's list instead of killing own and target by name, so sessions added by a
    // join are ended too.
    for (const auto& s : ctx->registry->list_session_infos()) ctx->registry->kill_session(s.id);
  }
  asio::awaitable<void> greet() {
    co_await host.client.send(hello(proto::auth::Local{}));
    as<proto::reply::HelloOk>(co_await host.client.reply());
    // A request answered after the hello: the host's loop runs, so it
    // hears of requests made from now on.
    co_await host.client.send(rq::ListApprovals{});
    as<vm::Approvals>(co_await host.client.reply());
    co_await inside.client.send(hello(proto::auth::Local{}));
    as<proto::reply::HelloOk>(co_await inside.client.reply());
  }
};

// Three refusals with three causes: a join from the host side, a join to a session that does not
// exist, and an answer to an approval nobody asked for.
TEST(JoinApprovals, RefusedFromTheHostAndForUnknownSessionsBeforeAnythingIsAnnounced) {
  JoinFixture f;
  f.loop.run([&]() -> asio::awaitable<void> {
    co_await f.greet();
    const proto::Request from_host = rq::JoinSession{80, 24, f.target.id, {"/bin/sh"}};
    co_await f.host.client.send(from_host);
    expect_error(co_await f.host.client.reply(), proto::ErrorCode::Refused,
                 "join requests come from inside a session; use newSessionIn");
    const proto::Request unknown = rq::JoinSession{80, 24, 4242, {"/bin/sh"}};
    co_await f.inside.client.send(unknown);
    expect_error(co_await f.inside.client.reply(), proto::ErrorCode::NotFound, "no session 4242");
    co_await f.host.client.send(rq::ListApprovals{});
    EXPECT_TRUE(as<vm::Approvals>(co_await f.host.client.reply()).approvals.empty());
    // Ids start at 1, so if either refused join had been registered, this answer would have found
    // it.
    co_await f.host.client.send(rq::Approve{true, 1});
    expect_error(co_await f.host.client.reply(), proto::ErrorCode::NotFound, "approval 1 is not pending");
  });
}

// A session that floods join requests: a few wait, the rest are refused at
// once; the daemon's own bound holds across sessions, and the list of long
// titles still fits one frame.
TEST(JoinApprovals, PendingRequestsAreBoundedPerSessionAndPerDaemon) {
  JoinFixture f;
  f.loop.run([&]() -> asio::awaitable<void> {
    co_await f.greet();
    const proto::Request join = rq::JoinSession{80, 24, f.target.id, {"/bin/sh"}};
    // All hundred joins go out before one reply is read. The ListSessions after them marks the
    // end: its answer stops the loop below, and everything before it must be a refusal.
    for (int i = 0; i < 100; ++i) co_await f.inside.client.send(join);
    co_await f.inside.client.send(rq::ListSessions{});
    int refused = 0;
    for (;;) {
      auto r = co_await f.inside.client.reply();
      if (r && std::holds_alternative<proto::reply::Sessions>(*r)) break;
      expect_error(r, proto::ErrorCode::Refused,
                   fmt::format("session {} already has 8 join requests waiting for an answer; ask again after one is "
                               "settled",
                               f.own.id));
      ++refused;
    }
    // Of 100 joins 8 stay pending without a reply, which leaves 100 - 8 = 92 refusals.
    EXPECT_EQ(refused, 92);
    co_await f.host.client.send(rq::ListApprovals{});
    // The host hears each request as an event before the list it asked for.
    for (;;) {
      auto r = co_await f.host.client.reply();
      EXPECT_TRUE(r);
      if (!r) break;
      if (auto* listed = std::get_if<vm::Approvals>(&*r)) {
        EXPECT_EQ(listed->approvals.size(), 8u);
        break;
      }
    }
  });
  auto& a = *f.ctx->approvals;
  const std::string long_title(4096, 'x');
  std::vector<std::pair<ApprovalInfo, base::OneshotReceiver<bool>>> held;
  // Fills the table to the daemon's bound: 8 are pending from the flood, and 56 more from seven
  // sessions, 1000 to 1006 with 8 each, make 64. No session goes over its own share, so none of
  // these calls throws.
  for (uint64_t s = 1000; held.size() < 56; ++s)
    for (int i = 0; i < 8 && held.size() < 56; ++i) held.push_back(a.register_request(s, long_title, 1, long_title));
  EXPECT_EQ(a.list().size(), 64u);
  // Session 2000 has nothing pending, so it is the daemon-wide bound of 64 that refuses it.
  EXPECT_THROW(a.register_request(2000, "", 1, ""), base::Error);
  std::vector<uint8_t> frame;
  // The 56 long entries carry two titles of 4096 bytes each, 458,752 bytes of title text, and
  // still none may be left out of the listing or push the frame past its maximum.
  const vm::Approvals listed = a.listing();
  EXPECT_EQ(listed.approvals.size(), 64u);
  EXPECT_EQ(listed.left_out, 0u);
  proto::frame_reply(listed, frame);
  EXPECT_LE(frame.size(), proto::max_frame_bytes);
  // Settling one request takes the table from 64 to 63, so the session refused above now gets in.
  a.resolve(held.front().first.id, false, "x");
  EXPECT_NO_THROW(held.push_back(a.register_request(2000, "", 1, "")));
}

TEST(JoinApprovals, DeniedThenAllowedOnAHostTargetTheRequesterHearsEachOutcome) {
  JoinFixture f;
  f.loop.run([&]() -> asio::awaitable<void> {
    co_await f.greet();
    // The size of 0 by 0 is allowed in a request; request_approval raises it to 2 by 1 before
    // joining.
    const proto::Request join = rq::JoinSession{0, 0, f.target.id, {"/bin/sh"}};
    co_await f.inside.client.send(join);
    auto requested = *std::get<vm::ApprovalRequested>(co_await approval_event(f.host.client)).approval;
    EXPECT_EQ(requested.id, 1u);
    EXPECT_EQ(requested.requester, f.own.id);
    EXPECT_EQ(requested.target, f.target.id);
    EXPECT_EQ(requested.approval_kind, 0u);
    co_await f.host.client.send(rq::ListApprovals{});
    auto listed = as<vm::Approvals>(co_await f.host.client.reply()).approvals;
    EXPECT_EQ(listed.size(), 1u);
    if (listed.size() == 1) {
      // The list must show the same record that the event announced, so a host that connects late
      // learns as much as one that was listening.
      EXPECT_EQ(listed[0], requested);
    }

    co_await f.host.client.send(rq::Approve{false, 1});
    {
      auto got = std::get<vm::ApprovalResolved>(co_await approval_event(f.host.client));
      const vm::ApprovalResolved want{1, false, "tester@host"};
      EXPECT_EQ(got, want);
    }
    expect_error(co_await f.inside.client.reply(), proto::ErrorCode::Refused, "the join was not approved");
    // The first answer removed the request, so repeating it finds nothing; the outcome cannot be
    // changed afterwards.
    co_await f.host.client.send(rq::Approve{false, 1});
    expect_error(co_await f.host.client.reply(), proto::ErrorCode::NotFound, "approval 1 is not pending");

    // Allowed: these sessions have no sandbox, which the requester is told.
    co_await f.inside.client.send(join);
    auto second = *std::get<vm::ApprovalRequested>(co_await approval_event(f.host.client)).approval;
    // A settled id is not used again: the second request gets 2 although 1 is no longer pending.
    EXPECT_EQ(second.id, 2u);
    co_await f.host.client.send(rq::Approve{true, 2});
    expect_error(co_await f.inside.client.reply(), proto::ErrorCode::Failed, "session sandboxing is disabled");
  });
}

TEST(JoinApprovals, NobodyDecidesOrTheRequesterLeavesAndSubscribersHearWhy) {
  JoinFixture f;
  f.ctx->approval_limit = 300ms;
  f.loop.run([&]() -> asio::awaitable<void> {
    co_await f.greet();
    const proto::Request join = rq::JoinSession{80, 24, f.target.id, {}};
    co_await f.inside.client.send(join);
    auto first = *std::get<vm::ApprovalRequested>(co_await approval_event(f.host.client)).approval;
    {
      auto got = std::get<vm::ApprovalResolved>(co_await approval_event(f.host.client));
      const vm::ApprovalResolved want{first.id, false, "timeout"};
      EXPECT_EQ(got, want);
    }
    // The requester gets the same text for a timeout as for a denial; the reason goes to the
    // subscribers only.
    expect_error(co_await f.inside.client.reply(), proto::ErrorCode::Refused, "the join was not approved");
  });
  // Long enough that the second request cannot time out first, so the only thing left to end it is
  // the requester leaving.
  f.ctx->approval_limit = 60s;
  // A connection of its own, held in an optional so that it can be dropped in the middle of the
  // run while the fixture's clients stay.
  std::optional<testing::LocalPair> leaving(serve_local(f.loop.executor(), f.ctx, origin::Session{f.own.id}));
  f.loop.run([&]() -> asio::awaitable<void> {
    co_await leaving->client.send(hello(proto::auth::Local{}));
    as<proto::reply::HelloOk>(co_await leaving->client.reply());
    const proto::Request join = rq::JoinSession{80, 24, f.target.id, {}};
    co_await leaving->client.send(join);
    auto second = *std::get<vm::ApprovalRequested>(co_await approval_event(f.host.client)).approval;
    // Ends the connection while its join still waits. request_approval is cancelled and returns
    // without a reply, and its guard withdraws the request with the reason expected below.
    leaving.reset();
    {
      auto got = std::get<vm::ApprovalResolved>(co_await approval_event(f.host.client));
      const vm::ApprovalResolved want{second.id, false, "requester gone"};
      EXPECT_EQ(got, want);
    }
  });
}

TEST(JoinApprovals, TheRequestersOwnConnectionNeitherSeesNorSettlesRequests) {
  JoinFixture f;
  f.loop.run([&]() -> asio::awaitable<void> {
    co_await f.greet();
    const proto::Request join = rq::JoinSession{80, 24, f.target.id, {}};
    // The host's event is awaited next so that the request is surely announced before the silence
    // is measured; without that, 200 ms of quiet could merely mean the join had not been handled
    // yet.
    co_await f.inside.client.send(join);
    (void)co_await approval_event(f.host.client);
    // The requester's own connection hears nothing of it.
    EXPECT_TRUE(co_await f.inside.client.silent(200ms));
    co_await f.inside.client.send(rq::ListApprovals{});
    expect_error(co_await f.inside.client.reply(), proto::ErrorCode::Refused, "not available from inside a session");
  });
}

// The first push of the same kind as `want`, passing over other events a
// busy machine may deliver late; a push about a session the connection must
// not see shows as a mismatch. Late pushes about `also_seen`, a session the
// connection may see, are passed over too.
asio::awaitable<proto::reply::SessionEventPush> push_like(TestClient& c, const proto::reply::SessionEventPush& want,
                                                          std::optional<uint64_t> also_seen = std::nullopt) {
  for (;;) {
    auto p = co_await c.push();
    // Skips the other permitted session only; when want is itself about also_seen, its events go
    // on to the check below.
    if (also_seen && p.session_id == *also_seen && p.session_id != want.session_id) continue;
    // Returns at once for a session other than the wanted one, so the caller's comparison fails on
    // it. For the wanted session it waits for the same kind: if want is a TitleChanged, other
    // events of that session are passed over.
    if (p.session_id != want.session_id || p.event->index() == want.event->index()) co_return p;
  }
}

// What a session-socket connection is told about sessions: its own, and
// those granted to it; host connections still hear of every session.
TEST(SessionSocket, SeesOnlyItsOwnAndGrantedSessions) {
  JoinFixture f;
  f.loop.run([&]() -> asio::awaitable<void> {
    co_await f.host.client.send(hello(proto::auth::Local{}));
    // The same hello gives the host both sessions, while the session socket below is told of one.
    EXPECT_EQ(as<proto::reply::HelloOk>(co_await f.host.client.reply()).sessions.size(), 2u);
    co_await f.inside.client.send(hello(proto::auth::Local{}));
    auto hello_ok = as<proto::reply::HelloOk>(co_await f.inside.client.reply());
    EXPECT_EQ(hello_ok.sessions.size(), 1u);
    if (hello_ok.sessions.size() == 1) {
      EXPECT_EQ(hello_ok.sessions[0].id, f.own.id);
    }

    // The target is renamed before own, so a leaked event about it would normally arrive ahead of
    // "mine", where push_like returns it and the comparison fails.
    const proto::Request other_title = rq::RenameSession{f.target.id, "secret"};
    co_await f.host.client.send(other_title);
    const proto::Request own_title = rq::RenameSession{f.own.id, "mine"};
    co_await f.host.client.send(own_title);
    const proto::reply::SessionEventPush mine{f.own.id, ev::TitleChanged{"mine"}};
    EXPECT_EQ(co_await push_like(f.inside.client, mine), mine);
    co_await f.inside.client.send(rq::ListSessions{});
    auto listed = as<proto::reply::Sessions>(co_await f.inside.client.reply()).sessions;
    EXPECT_EQ(listed.size(), 1u);
    if (listed.size() == 1) {
      EXPECT_EQ(listed[0].title, "mine");
    }

    {
      std::lock_guard lk(f.ctx->join_pairs_mu);
      // Grants the target directly, in the (requester, session) form that request_approval writes.
      // The connection is already open, so this also shows that visibility is looked up afresh and
      // not fixed at the hello.
      f.ctx->join_pairs.insert({f.own.id, f.target.id});
    }
    const proto::Request granted_title = rq::RenameSession{f.target.id, "shared"};
    co_await f.host.client.send(granted_title);
    const proto::reply::SessionEventPush shared{f.target.id, ev::TitleChanged{"shared"}};
    // The rename to "secret" may be delivered only now: once granted, the
    // target's titles are this connection's to see, so that is no leak.
    const proto::reply::SessionEventPush secret{f.target.id, ev::TitleChanged{"secret"}};
    auto seen = co_await push_like(f.inside.client, shared, f.own.id);
    // One retry is enough, since the target had just one title change before "shared".
    if (seen == secret) seen = co_await push_like(f.inside.client, shared, f.own.id);
    EXPECT_EQ(seen, shared);
    co_await f.inside.client.send(rq::ListSessions{});
    // Own and the granted target, where the same request listed one session before the grant.
    EXPECT_EQ(as<proto::reply::Sessions>(co_await f.inside.client.reply()).sessions.size(), 2u);
  });
}

// The whole road on a real sandbox: a sandbox-init process stands for the
// target session's sandbox, the approved join runs `sandbox-join` into it.
TEST(JoinApprovals, AnAllowedJoinRunsTheCommandInTheTargetsSandboxAndGrantsIt) {
  const fs::path exe = fs::path(FERROWLIGHT_BINARY_DIR) / "dunecell";
  const fs::path make_rootfs = fs::path(FERROWLIGHT_SOURCE_DIR) / "tests/fixtures/make-busybox-rootfs.sh";
  if (!fs::exists(exe) || !fs::exists("/bin/busybox")) GTEST_SKIP() << "needs the built dunecell and busybox-static";
  // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array.
  char tmpl[] = "/tmp/join-test-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const fs::path dir = tmpl;
  const std::string rootfs = (dir / "root").string();
  ASSERT_EQ(std::system((make_rootfs.string() + " " + rootfs).c_str()), 0);

  int report[2];
  // Close-on-exec keeps both original ends out of the launched program; the copy made on
  // descriptor 3 stays open and matches --notify-fd 3.
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, report[1], 3);
  std::vector<std::string> words{exe.string(), "sandbox-init", "--rootfs", rootfs, "--hostname", "joined-box",
                                 "--notify-fd", "3", "--", "/bin/sleep", "300"};
  // These pointers refer into words, which must not be changed until the spawn; the null pointer
  // ends the list as exec requires.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t launcher = 0;
  ASSERT_EQ(posix_spawn(&launcher, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(report[1]);
  std::string text;
  char buf[32];
  // Reads to the end of the stream, which comes only when every write end is closed. The parent
  // has to close its own first or this would wait forever.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(report[0]);
  // Declared before the fixture, so it runs after the sessions are gone, and early enough to cover
  // the skip below as well. The kill comes before waitpid, which would otherwise wait for the 300
  // second sleep.
  struct Cleanup {
    pid_t pid;
    fs::path dir;
    ~Cleanup() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{launcher, dir};
  if (text.empty()) GTEST_SKIP() << "user namespaces are not available here";
  // The text is the sandbox init's PID in decimal, as seen from here; it leads to the /proc path
  // below and goes into the entry as init_pid.
  const uint32_t init = uint32_t(std::stoul(text));

  JoinFixture f;
  SandboxEntry entry;
  entry.env = {{"PATH", "/bin:/usr/bin"}};
  entry.workspace = "/";
  entry.workspace_inside = "/tmp";
  entry.init_pid = init;
  entry.owns_sandbox = true;
  // Inserts the target again, now with an entry that names the running init. With neither this nor
  // the join settings below, the earlier test got "session sandboxing is disabled".
  f.ctx->registry->insert_session(*f.ctx->registry->find_session(f.target.id), entry);
  f.ctx->registry->set_join_settings(JoinSettings{exe.string(), {"/bin/sh"}});
  // /proc/<pid>/root shows the file system as that process sees it, so this is /tmp/seen inside
  // the sandbox. The command writes to the relative name "seen", which lands there because
  // workspace_inside is /tmp.
  const fs::path seen = fs::path("/proc") / std::to_string(init) / "root/tmp/seen";

  f.loop.run([&]() -> asio::awaitable<void> {
    co_await f.greet();
    const proto::Request join =
        rq::JoinSession{100, 30, f.target.id, {"/bin/sh", "-c", "echo $(hostname) $(pwd) $$ > seen; exec sleep 100"}};
    co_await f.inside.client.send(join);
    auto requested = *std::get<vm::ApprovalRequested>(co_await approval_event(f.host.client)).approval;
    co_await f.host.client.send(rq::Approve{true, requested.id});
    auto granted = as<vm::JoinGranted>(co_await f.inside.client.reply());
    // The grant names a newly made session that runs the command, not the target itself.
    EXPECT_NE(granted.session_id, f.target.id);
    auto joined = f.ctx->registry->find_session(granted.session_id);
    EXPECT_TRUE(joined);
    if (joined) {
      // The new session points back to the target as the sandbox it runs in, and keeps the 100
      // columns asked for.
      EXPECT_EQ(joined->info.get().sandbox, std::optional<uint64_t>(f.target.id));
      EXPECT_EQ(joined->info.get().cols, 100);
    }
    // The target's entry owns the sandbox; the joined session only shares it and must not be
    // marked as an owner.
    EXPECT_FALSE(f.ctx->registry->find_sandbox(granted.session_id).value_or(SandboxEntry{}).owns_sandbox);
    // The requester can attach to the new session from its own socket, so the grant opens the
    // session and does not merely list it.
    co_await f.inside.client.send(rq::AttachInline{1, granted.session_id});
    as<proto::reply::AttachInlineOk>(co_await f.inside.client.reply());
  });
  std::string line;
  // The command runs on its own time, so the file may be missing or still empty; 500 tries 10 ms
  // apart give it about 5 seconds.
  for (int i = 0; i < 500 && line.empty(); ++i) {
    std::ifstream in(seen);
    std::getline(in, line);
    if (line.empty()) std::this_thread::sleep_for(10ms);
  }
  // The sandbox's host name, the working directory inside, a PID of the
  // sandbox's own PID namespace.
  EXPECT_TRUE(line.starts_with("joined-box /tmp ")) << line;
  // Takes the last word: "joined-box /tmp 7" gives 7. A new PID namespace counts from 1, so a
  // shell started in it has a small number.
  EXPECT_LT(std::stoi(line.substr(line.rfind(' ') + 1)), 100) << line;
}

}  // namespace
}  // namespace zezozuzizovu
