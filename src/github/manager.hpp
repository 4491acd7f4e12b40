#pragma once
// The daemon's GitHub state: the token and the file it came from, the
// login waiting for the user, the notices to clients and the running proxy.
#include <utility>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/async_mutex.hpp"
#include "base/broadcast.hpp"
#include "base/watch.hpp"
#include "ghproxy/github.hpp"
#include "ghproxy/handle.hpp"
#include "github/token_file.hpp"
#include "proto/fwd.hpp"
#include "sandbox/mount.hpp"

namespace zezozuzizovu {

using GithubEvents = base::Broadcast<ferrowlight_proto::ViewerMessage>;
inline constexpr size_t github_event_slots = 16;

struct PendingLogin {
  std::string user_code;
  std::string verification_uri;
  uint64_t expires_at = 0;
  std::string session;  // who asked for it
};

struct LoginOutcome {
  enum class Kind { Pending, Failed, Token };
  Kind kind = Kind::Pending;
  std::string token;
};

struct LoginInProgress {
  std::string user_code;
  std::string verification_uri;
  std::string session;  // who asked for it
  base::Watch<LoginOutcome> outcome{LoginOutcome{}};
  uint64_t expires_at = 0;
};

struct SessionProxyEnv {
  std::vector<std::pair<std::string, std::string>> env;
  ferrowlight_sandbox::MountSpec ca_mount;
};

// The proxy's share of an upgrade: the listener and every session's
// credentials, so running sessions keep their proxy URL.
struct ProxyHandoff {
  std::vector<std::pair<std::string, std::string>> passwords;
  std::vector<std::pair<std::string, std::vector<std::string>>> profiles;
  int32_t listener_fd = -1;
  bool operator==(const ProxyHandoff&) const = default;
};
// The hand-over data as bytes and back; restore refuses what it did not write.
std::string freeze_proxy_handoff(const ProxyHandoff& handoff);
ProxyHandoff restore_proxy_handoff(std::string_view bytes);

class GithubManager : public std::enable_shared_from_this<GithubManager> {
 public:
  static std::shared_ptr<GithubManager> create(std::optional<TokenFile> loaded, std::filesystem::path token_file,
                                               std::filesystem::path ca_files_dir,
                                               ferrowlight_ghproxy::TokenSlot token_slot, std::filesystem::path home,
                                               GithubEvents events);

  std::optional<std::string> current_login() const;
  std::optional<TokenFile> current() const;
  void set_current(std::optional<TokenFile> file);
  boost::asio::awaitable<std::optional<PendingLogin>> pending_login();
  GithubEvents::Receiver subscribe() const;

  // Sessions: credentials and environment at creation, revocation at removal.
  SessionProxyEnv session_proxy_env(uint64_t session_id, std::vector<std::string> profiles);
  void revoke_session_credentials(uint64_t session_id);
  ProxyHandoff proxy_handoff_state() const;

  // Starts a device-flow login for the session, or joins the one waiting.
  boost::asio::awaitable<std::optional<std::string>> login_for_session(std::string user, std::string host);

  const std::filesystem::path& token_file() const { return token_file_; }
  const std::filesystem::path& ca_files_dir() const { return ca_files_dir_; }
  // Writes the CA files sessions trust, once, before the first session's
  // environment is made; one that fails is tried again for the next.
  void set_ca_files_writer(std::function<void()> writer);
  const std::filesystem::path& dangerous_marker() const { return dangerous_marker_; }
  // Copies share the cell.
  ferrowlight_ghproxy::TokenSlot token_slot() const { return token_slot_; }
  const ferrowlight_ghproxy::ProxyHandle& proxy_handle() const;
  void set_proxy_handle(ferrowlight_ghproxy::ProxyHandle handle);

  // The token file's state right after the daemon wrote it itself, for the
  // upkeep to take as what it last saw: its own write is no outside change,
  // and a removal after it is one.
  using FileTime = std::optional<std::pair<int64_t, int64_t>>;
  void note_own_write(FileTime mtime);
  std::optional<FileTime> take_own_write();

 private:
  GithubManager(std::optional<TokenFile> loaded, std::filesystem::path token_file, std::filesystem::path ca_files_dir,
                ferrowlight_ghproxy::TokenSlot token_slot, std::filesystem::path home, GithubEvents events);
  friend boost::asio::awaitable<void> finish_login(ferrowlight_ghproxy::HttpClient, std::string,
                                                   std::shared_ptr<GithubManager>, std::shared_ptr<LoginInProgress>,
                                                   ferrowlight_ghproxy::DeviceCode, ferrowlight_ghproxy::GithubEndpoints);
  void note_failed_login(const std::string& session);

  std::filesystem::path token_file_;
  std::filesystem::path ca_files_dir_;
  std::mutex ca_files_mu_;
  std::function<void()> ca_files_writer_;  // under ca_files_mu_
  std::filesystem::path dangerous_marker_;
  ferrowlight_ghproxy::TokenSlot token_slot_;
  GithubEvents events_;
  std::optional<ferrowlight_ghproxy::ProxyHandle> proxy_handle_;
  mutable std::mutex current_mu_;
  std::optional<TokenFile> current_;
  std::optional<FileTime> own_write_;  // under current_mu_
  base::AsyncMutex in_progress_mu_;
  std::shared_ptr<LoginInProgress> in_progress_;
  // Sessions whose last login failed or was denied, and when: one session
  // cannot keep prompting the user.
  std::mutex failed_mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> failed_at_;
};

inline constexpr std::chrono::seconds failed_login_pause{60};

// Where the daemon's GitHub access starts from.
struct GithubStart {
  std::filesystem::path home;
  // The sandbox state directory: "ca" and "etc/ferrowlight" live there.
  std::filesystem::path sandbox_state;
  // The images' CA bundle, when the images have one.
  std::optional<std::filesystem::path> ca_bundle;
  std::optional<std::filesystem::path> policy;
  std::optional<std::filesystem::path> policy_module;
  std::optional<ProxyHandoff> handoff;
  // Upstream settings the proxy is configured with; the daemon adds none.
  std::vector<std::vector<uint8_t>> extra_roots;
  std::map<std::string, boost::asio::ip::tcp::endpoint> resolve_overrides;
  std::chrono::seconds refresh_period{60};
  // Set: `policy` is not read, and every request is refused with this.
  std::optional<std::string> refuse_all;
};

boost::asio::awaitable<std::shared_ptr<GithubManager>> start_github(GithubStart start);
// Reads what start_github would read again in a successor (the proxy CA,
// the policy) and throws what would stop it there.
void check_github_start(const GithubStart& start);

// Keeps the token fresh and follows the token file; never ends.
boost::asio::awaitable<void> refresh_token_loop(std::shared_ptr<GithubManager> manager, std::chrono::seconds period);

// One pass of the upkeep, with what it keeps between passes.
struct RefreshState {
  std::optional<std::pair<int64_t, int64_t>> mtime;  // seconds, nanoseconds
  // A refreshed login the file could not take yet.
  std::optional<TokenFile> unsaved;
};
std::optional<std::pair<int64_t, int64_t>> file_mtime(const std::filesystem::path& path);
boost::asio::awaitable<void> refresh_pass(GithubManager& manager, RefreshState& state);

inline constexpr uint64_t refresh_margin_seconds = 600;

}  // namespace zezozuzizovu
