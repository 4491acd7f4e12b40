// Token upkeep: follow the token file as other processes change it, and
// refresh the access token before it expires.
#include "github/manager.hpp"

#include <sys/stat.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "core/identity.hpp"
#include "core/log_targets.hpp"

namespace zezozuzizovu {

namespace asio = boost::asio;
namespace gh = ferrowlight_ghproxy;

std::optional<std::pair<int64_t, int64_t>> file_mtime(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) < 0) return std::nullopt;
  return std::pair<int64_t, int64_t>(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

namespace {

// Saves a refreshed login; on failure it stays waiting for the next pass,
// since the old file's refresh token may no longer be accepted.
void save_refreshed(GithubManager& manager, RefreshState& state, const TokenFile& file) {
  try {
    save_token_file(file, manager.token_file());
    state.unsaved.reset();
  } catch (const base::Error& e) {
    base::log::warn(log_target::github, "github: saving the refreshed token: {}", e.one_line());
    state.unsaved = file;
  }
  state.mtime = file_mtime(manager.token_file());
}

}  // namespace

asio::awaitable<void> refresh_pass(GithubManager& manager, RefreshState& state) {
  // A login the daemon ran wrote the file since the last pass: that is the
  // state to compare with, so a logout right after it is noticed.
  if (auto written = manager.take_own_write()) state.mtime = *written;
  auto mtime = file_mtime(manager.token_file());
  if (mtime != state.mtime) {
    state.mtime = mtime;
    try {
      std::optional<TokenFile> file = read_token_file(manager.token_file());
      // A login written by someone else supersedes our unsaved refresh.
      state.unsaved.reset();
      if (file) {
        manager.token_slot().set(file->access_token);
        base::log::info(log_target::github, "github: token file changed; proxying as {}", file->login);
      } else {
        manager.token_slot().set(std::nullopt);
        base::log::info(log_target::github, "github: token file removed; proxying anonymously");
      }
      manager.set_current(std::move(file));
    } catch (const base::Error& e) {
      base::log::warn(log_target::github, "github: {}", e.one_line());
    }
  } else if (state.unsaved) {
    TokenFile pending = *state.unsaved;
    save_refreshed(manager, state, pending);
  }

  std::optional<TokenFile> current = manager.current();
  if (!current || !current->expires_at) co_return;
  if (*current->expires_at > base::unix_seconds() + refresh_margin_seconds) co_return;
  if (!current->refresh_token) {
    base::log::warn(log_target::github,
                    "github: the access token is expiring and there is no refresh token; run `{} github login`",
                    program_name());
    co_return;
  }
  gh::HttpClient client;
  try {
    client = gh::github_http_client();
  } catch (const base::Error& e) {
    base::log::warn(log_target::github, "github: {}", e.message());
    co_return;
  }
  gh::Tokens tokens;
  try {
    gh::FormPairs form{{"client_id", current->client_id},
                       {"grant_type", "refresh_token"},
                       {"refresh_token", *current->refresh_token}};
    gh::HttpAnswer answer = co_await gh::post_form(client, gh::GithubEndpoints::github().token_url, std::move(form));
    tokens = gh::parse_token_response(answer.status, answer.body);
  } catch (const base::Error& e) {
    base::log::warn(log_target::github, "github: refresh failed: {}", e.message());
    co_return;
  }
  TokenFile file = token_file_from_response(current->client_id, current->login, tokens);
  save_refreshed(manager, state, file);
  manager.token_slot().set(file.access_token);
  manager.set_current(std::move(file));
  base::log::info(log_target::github, "github: token refreshed");
}

asio::awaitable<void> refresh_token_loop(std::shared_ptr<GithubManager> manager, std::chrono::seconds period) {
  RefreshState state;
  state.mtime = file_mtime(manager->token_file());
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    co_await refresh_pass(*manager, state);
    base::log::debug(log_target::github, "github: token upkeep pass done");
  }
}

}  // namespace zezozuzizovu
