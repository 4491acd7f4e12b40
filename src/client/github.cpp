/*
 * Logs the host's user in to GitHub, forgets that login and reports on it. Login runs the device
 * flow: it prints a code, polls until the user has entered it, tries the token by fetching the
 * user, and only then writes to the state home. Status asks a running daemon for a pending login
 * first and falls back on the token file that login wrote. Login, logout and status each begin
 * with the same session check, and failures travel as base::Error with the failed step added where
 * there are several.
 */
#include "client/github.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "core/helpers.hpp"
#include "core/identity.hpp"
#include "client/client.hpp"
#include "client/start.hpp"
#include "github/apps.hpp"
#include "github/poll.hpp"
#include "github/token_file.hpp"
#include "proto/reply.hpp"

namespace zezozuzizovu {

namespace asio = boost::asio;
namespace gh = ferrowlight_ghproxy;
namespace proto = ferrowlight_proto;
using namespace asio::experimental::awaitable_operators;

namespace {

// A set session_socket marks a call from inside a session. The commands call this before touching
// the network or the token file, so a refused command changes nothing.
void refuse_in_session(const StateHome& home) {
  if (home.session_socket) throw base::Error(github_host_only_text());
}

}  // namespace

std::string github_host_only_text() {
  return fmt::format(
      "`{} github` runs on the host, not inside a session: git and gh reach GitHub through the daemon's proxy, and "
      "it asks for a login there when one is needed",
      program_name());
}

asio::awaitable<void> github_login(const StateHome& home, bool dangerous) {
  refuse_in_session(home);
  const LoginApp& app = login_app(dangerous);
  const std::string client_id(require_client_id(app));
  gh::HttpClient client = gh::github_http_client();
  const gh::GithubEndpoints endpoints = gh::GithubEndpoints::github();
  gh::DeviceCode code;
  try {
    code = co_await gh::request_device_code(client, endpoints, client_id, "repo");
  } catch (const base::Error& e) {
    throw e.context("requesting a device code");
  }
  print_stdout(fmt::format("Open {} and enter the code: {}\n", code.verification_uri, code.user_code));
  // Whole minutes, rounded down: 900 seconds print as 15, 899 as 14.
  print_stdout(fmt::format("(waiting up to {} minutes; {} permissions)\n", code.expires_in / 60, app.label));
  // The result holds one of several outcomes. Expiry, denial and error must be ruled out before
  // the std::get below, which throws std::bad_variant_access on anything but tokens.
  LoginPollResult r = co_await poll_for_token(client, endpoints, client_id, code);
  if (std::holds_alternative<LoginExpired>(r)) throw base::Error("the code expired before it was entered");
  if (std::holds_alternative<LoginDenied>(r)) throw base::Error("access was denied");
  if (auto* e = std::get_if<gh::GithubError>(&r)) throw e->context("polling for the token");
  gh::Tokens tokens = std::get<gh::Tokens>(std::move(r));
  gh::UserInfo user;
  try {
    // Tries the token before anything is stored, so a failure here leaves an earlier token file
    // and marker as they were. The answer also supplies the login name kept in the file.
    user = co_await gh::fetch_user(client, endpoints, tokens.access_token);
  } catch (const base::Error& e) {
    throw e.context("checking the token");
  }
  TokenFile file = token_file_from_response(client_id, user.login, tokens);
  save_token_file(file, home.home / token_file_name);
  const auto marker = home.home / dangerous_marker_name;
  // The marker changes only after the new token file is saved. A dangerous login leaves an empty
  // marker whether or not one existed; a standard login removes it and ignores the result, since
  // there is often none to remove.
  if (dangerous) {
    base::UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) throw base::Error(base::os_error_text(errno));
  } else {
    (void)::unlink(marker.c_str());
  }
  print_stdout(fmt::format("Logged in as {}. A running daemon picks this up within a minute.\n", user.login));
}

void github_logout(const StateHome& home) {
  refuse_in_session(home);
  const auto path = home.home / token_file_name;
  // Unlinks without looking first and lets errno tell the cases apart, so a second logout reports
  // "not logged in" and is no error.
  if (::unlink(path.c_str()) == 0) {
    print_stdout("logged out\n");
  } else if (errno == ENOENT) {
    print_stdout("not logged in\n");
  } else {
    throw base::Error(base::os_error_text(errno));
  }
}

std::string describe_waiting_login(const std::string& uri, const std::string& code, uint64_t expires, uint64_t now) {
  // Both values are unsigned, so the comparison keeps a past expiry from wrapping to a huge
  // number. With expires 1000 and now 880 this gives 2 minutes; under 60 seconds gives 0.
  const uint64_t minutes = expires > now ? (expires - now) / 60 : 0;
  return fmt::format("a login is waiting: open {} and enter {} ({} min left)\n", uri, code, minutes);
}

// A token without expires_at counts as lasting, and one whose expiry equals now is already
// expired. With expires_at 4600 and now 1000 the line says 60 min.
std::string describe_token_file(const TokenFile& file, uint64_t now) {
  const std::string_view permissions = is_dangerous_token(file) ? "dangerous" : "standard";
  std::string access;
  if (!file.expires_at)
    access = "access token does not expire";
  else if (*file.expires_at <= now)
    access = "access token expired (refreshed by the daemon when it runs)";
  else
    access = fmt::format("access token valid for {} min", (*file.expires_at - now) / 60);
  return fmt::format("logged in as {} ({} permissions); {}; refresh token: {}\n", file.login, permissions, access,
                     file.refresh_token ? "yes" : "no");
}

namespace {

// expires is in Unix seconds, since the status command compares it with base::unix_seconds().
struct WaitingLogin {
  std::string uri, code;
  uint64_t expires = 0;
};

// What the daemon says about a waiting login, if it answers in time.
asio::awaitable<std::optional<WaitingLogin>> ask_daemon(const StateHome& home) {
  if (!co_await daemon_is_running(home)) co_return std::nullopt;
  DaemonConnection conn = co_await connect_daemon(home);
  const proto::Request request = proto::request::GithubStatus{};
  co_await send_request(conn, request);
  // One deadline of two seconds spans all the reads below; it does not start again with each
  // message.
  asio::steady_timer deadline(co_await asio::this_coro::executor, std::chrono::seconds(2));
  // A read failure is silence; a frame that does not decode is an error,
  // handed back as a value so it does not lose the race to the deadline.
  using Outcome = std::variant<std::monostate, WaitingLogin, base::Error>;
  auto read_answer = [&]() -> asio::awaitable<Outcome> {
    for (;;) {
      // The optional lets the message outlive the first try block, so that a failed read and a
      // failed decode can end differently.
      std::optional<ReceivedMessage> message;
      try {
        message.emplace(co_await read_daemon_message(conn));
      } catch (const base::Error&) {
        co_return std::monostate{};
      }
      proto::Reply reply;
      try {
        reply = decode_daemon_reply(*message);
      } catch (const base::Error& e) {
        co_return e;
      }
      // Replies other than these two are skipped and the loop reads on, until one of them arrives
      // or the deadline ends the wait.
      if (auto* r = std::get_if<proto::viewer_message::GithubLoginRequested>(&reply))
        co_return WaitingLogin{r->verification_uri, r->user_code, r->expires};
      if (std::holds_alternative<proto::viewer_message::GithubLoginResolved>(reply)) co_return std::monostate{};
    }
  };
  // The first side to finish without throwing wins and the other is cancelled. Index 0 is the
  // reader's outcome, index 1 the timer, which counts as no waiting login.
  auto r = co_await (read_answer() || deadline.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return std::nullopt;
  Outcome o = std::get<0>(std::move(r));
  if (auto* e = std::get_if<base::Error>(&o)) throw *e;
  if (auto* w = std::get_if<WaitingLogin>(&o)) co_return *w;
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<void> cmd_github_status(const StateHome& home) {
  refuse_in_session(home);
  // A waiting login takes precedence over a stored token, so the token file is read only when the
  // daemon reports none.
  if (auto waiting = co_await ask_daemon(home)) {
    print_stdout(describe_waiting_login(waiting->uri, waiting->code, waiting->expires, base::unix_seconds()));
    co_return;
  }
  std::optional<TokenFile> file = read_token_file(home.home / token_file_name);
  if (!file) {
    print_stdout(fmt::format("not logged in (run `{} github login`)\n", program_name()));
    co_return;
  }
  print_stdout(describe_token_file(*file, base::unix_seconds()));
}

}  // namespace zezozuzizovu
