#include "client/upgrade.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/sleep.hpp"
#include "core/identity.hpp"
#include "core/replies.hpp"
#include "client/client.hpp"
#include "proto/reply.hpp"
#include "proto/schema/ferrowlight.capnp.h"
#include "proto/session_info.hpp"

namespace zezozuzizovu {

namespace asio = boost::asio;
namespace proto = ferrowlight_proto;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto handover_deadline = std::chrono::seconds(60);
constexpr auto reconnect_poll = std::chrono::milliseconds(200);
// The daemon answers within its own 60 s limit; a request that waited
// behind another upgrade can be lost with the executable it went to, and
// must then not keep this command waiting for ever.
constexpr auto answer_deadline = std::chrono::seconds(120);

// Reply kinds that may come between the answer and the end of the
// connection: pushed events and a resent list.
bool ignored_while_waiting(uint16_t which) {
  using Kind = ferrowlight_proto::schema::Reply::Which;
  switch (Kind(which)) {
    case Kind::SESSIONS:
    case Kind::SESSION_EVENT:
    case Kind::APPROVAL_REQUESTED:
    case Kind::APPROVAL_RESOLVED:
    case Kind::GITHUB_LOGIN_REQUESTED:
    case Kind::GITHUB_LOGIN_RESOLVED:
      return true;
    default:
      return false;
  }
}

void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

// The next frame, or nothing once reading fails: `||` waits on past a
// branch that throws, so the end must not be an exception here.
asio::awaitable<std::optional<ReceivedMessage>> read_or_end(DaemonConnection& conn) {
  try {
    co_return co_await read_daemon_message(conn);
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<void> upgrade_daemon(StateHome home, std::optional<std::filesystem::path> exe) {
  const std::string program(program_name());
  if (home.session_socket) throw base::errorf("`{} upgrade` runs on the host", program);
  std::filesystem::path source;
  if (exe) {
    source = *exe;
  } else {
    std::error_code ec;
    source = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw base::Error({"locating this executable", base::os_error_text(ec.value())});
  }
  {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(source, ec);
    if (ec) throw base::Error({source.string(), base::os_error_text(ec.value())});
    source = resolved;
  }
  const std::filesystem::path dir = home.home / "upgrade";
  {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw base::Error({fmt::format("creating {}", dir.string()), base::os_error_text(ec.value())});
  }
  const uint64_t ms = base::unix_millis();
  // Two upgrades started in the same millisecond must not write one file.
  const std::string name = fmt::format("{}-{}-{}", program, ms, ::getpid());
  const std::filesystem::path offered = dir / name;
  const std::filesystem::path temp = dir / fmt::format(".{}.tmp", name);
  {
    std::error_code ec;
    std::filesystem::copy_file(source, temp, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec)
      throw base::Error({fmt::format("copying {} to {}", source.string(), temp.string()), base::os_error_text(ec.value())});
    if (::chmod(temp.c_str(), 0755) < 0)
      throw base::Error({fmt::format("making {} executable", temp.string()), base::os_error_text(errno)});
    std::filesystem::rename(temp, offered, ec);
    if (ec)
      throw base::Error({fmt::format("moving {} to {}", temp.string(), offered.string()), base::os_error_text(ec.value())});
  }

  std::optional<DaemonConnection> conn;
  try {
    conn.emplace(co_await connect_daemon(home));
  } catch (const base::Error&) {
    remove_quietly(offered);
    throw;
  }
  const proto::Request request = proto::request::Upgrade{name};
  co_await send_request(*conn, request);
  std::optional<ReceivedMessage> message;
  try {
    message.emplace(co_await next_reply_within(*conn, answer_deadline));
  } catch (const base::Error& e) {
    throw e.context(
        "the daemon did not answer the upgrade request (an older daemon does not know it: stop it and start the new "
        "one)");
  }
  proto::Reply reply = decode_daemon_reply(*message);
  auto* starting = std::get_if<proto::reply::UpgradeStarting>(&reply);
  if (!starting) {
    if (std::holds_alternative<proto::viewer_message::Error>(reply)) remove_quietly(offered);
    throw reply_to_error(std::move(reply));
  }
  const std::string to_version = starting->to_version;
  std::fprintf(stderr, "[%s] daemon %s hands over to %s\n", program.c_str(), starting->from_version.c_str(),
               to_version.c_str());
  std::fflush(stderr);
  const auto deadline = std::chrono::steady_clock::now() + handover_deadline;

  // The old daemon lets go of this connection when it re-executes.
  for (;;) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto r = co_await (read_or_end(*conn) || timer.async_wait(asio::use_awaitable));
    if (r.index() == 1) throw base::Error("the daemon did not hand over within a minute; check its log");
    std::optional<ReceivedMessage> frame = std::move(std::get<0>(r));
    if (!frame) break;  // the connection is over: the old daemon has let go
    const uint16_t which = received_reply_kind(*frame);
    if (ignored_while_waiting(which)) continue;
    // The daemon carries on with its own executable and says why.
    if (proto::Reply r = decode_daemon_reply(*frame); std::holds_alternative<proto::viewer_message::Error>(r))
      throw reply_to_error(std::move(r));
    throw base::errorf("unexpected frame while waiting for the handoff: {}", proto::reply_kind_name(which));
  }
  conn.reset();

  for (;;) {
    co_await base::sleep_for(reconnect_poll);
    try {
      conn.emplace(co_await connect_daemon(home));
      break;
    } catch (const base::Error&) {
      if (std::chrono::steady_clock::now() > deadline)
        throw base::Error("the daemon did not come back within a minute; check its log (sessions may have been lost)");
    }
  }
  auto sessions = co_await list_sessions(*conn);
  const std::string line = fmt::format("upgraded to {} ({} session{} kept)\n", to_version, sessions.size(),
                                       sessions.size() == 1 ? "" : "s");
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace zezozuzizovu
