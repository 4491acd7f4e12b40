/*
 * Connects the GitHub proxy to the sessions and to the stored login. start_github reads the saved
 * token, builds the manager and the proxy, and binds a new listener or takes over the one named in
 * a ProxyHandoff. After that, session_proxy_env can register a session with the proxy and build
 * its environment. When the proxy asks for a login, login_for_session starts a device-code login
 * or joins the pending one; finish_login completes it in the background and publishes the result
 * through a watched outcome. Separate locks guard the current login, the login in progress, the
 * failure times and the CA file writer.
 */
#include "github/manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/socket.hpp"
#include "base/syscall.hpp"
#include "core/identity.hpp"
#include "ghproxy/ca.hpp"
#include "github/apps.hpp"
#include "github/poll.hpp"
#include "policyhost/host.hpp"
#include "core/log_targets.hpp"
#include "proto/viewer_message.hpp"

namespace zezozuzizovu {

namespace asio = boost::asio;
namespace gh = ferrowlight_ghproxy;
namespace vm = ferrowlight_proto::viewer_message;
using asio::ip::tcp;

// ---- the hand-over data -------------------------------------------------------

std::string freeze_proxy_handoff(const ProxyHandoff& handoff) {
  nlohmann::json j;
  // restore_proxy_handoff accepts exactly this number, so both functions must change together when
  // the layout does.
  j["version"] = 1;
  // Only the descriptor's number is written. It means something to the reader only if the
  // descriptor itself stays open across the exec.
  j["listener_fd"] = handoff.listener_fd;
  j["passwords"] = handoff.passwords;
  j["profiles"] = handoff.profiles;
  return j.dump();
}

// Gives parse errors, missing keys, wrong types and an unknown version the same leading context.
// The descriptor in the result is still a bare number; start_github takes ownership of it.
ProxyHandoff restore_proxy_handoff(std::string_view bytes) {
  try {
    nlohmann::json j = nlohmann::json::parse(bytes);
    if (j.at("version").get<int>() != 1) throw base::Error("unknown version");
    ProxyHandoff h;
    h.listener_fd = j.at("listener_fd").get<int32_t>();
    h.passwords = j.at("passwords").get<decltype(h.passwords)>();
    h.profiles = j.at("profiles").get<decltype(h.profiles)>();
    return h;
  } catch (const base::Error& e) {
    throw e.context("reading the GitHub proxy's hand-over");
  } catch (const std::exception& e) {
    throw base::Error(std::vector<std::string>{"reading the GitHub proxy's hand-over", e.what()});
  }
}

// ---- the manager --------------------------------------------------------------

GithubEvents::Receiver GithubManager::subscribe() const { return events_.subscribe(); }

GithubManager::GithubManager(std::optional<TokenFile> loaded, std::filesystem::path token_file,
                             std::filesystem::path ca_files_dir, gh::TokenSlot token_slot, std::filesystem::path home,
                             GithubEvents events)
    : token_file_(std::move(token_file)),
      ca_files_dir_(std::move(ca_files_dir)),
      dangerous_marker_(home / dangerous_marker_name),
      token_slot_(std::move(token_slot)),
      events_(std::move(events)),
      current_(std::move(loaded)) {}

// The manager has to be owned by a shared_ptr, because login_for_session calls shared_from_this to
// keep it alive during a background login.
std::shared_ptr<GithubManager> GithubManager::create(std::optional<TokenFile> loaded, std::filesystem::path token_file,
                                                     std::filesystem::path ca_files_dir, gh::TokenSlot token_slot,
                                                     std::filesystem::path home, GithubEvents events) {
  return std::shared_ptr<GithubManager>(new GithubManager(std::move(loaded), std::move(token_file),
                                                          std::move(ca_files_dir), std::move(token_slot),
                                                          std::move(home), std::move(events)));
}

std::optional<std::string> GithubManager::current_login() const {
  std::lock_guard lk(current_mu_);
  if (!current_) return std::nullopt;
  return current_->login;
}

// Hands out a copy made under the lock, so the caller can use it while a login replaces the
// current one.
std::optional<TokenFile> GithubManager::current() const {
  std::lock_guard lk(current_mu_);
  return current_;
}

void GithubManager::set_current(std::optional<TokenFile> file) {
  std::lock_guard lk(current_mu_);
  current_ = std::move(file);
}

void GithubManager::note_own_write(FileTime mtime) {
  std::lock_guard lk(current_mu_);
  own_write_ = mtime;
}

// Reading the noted time also clears it, so one noted write is reported once; a second call
// returns nothing until note_own_write runs again.
std::optional<GithubManager::FileTime> GithubManager::take_own_write() {
  std::lock_guard lk(current_mu_);
  return std::exchange(own_write_, std::nullopt);
}

// Usable only after start_github has stored the handle. The methods that register, revoke or hand
// over session credentials all go through here.
const gh::ProxyHandle& GithubManager::proxy_handle() const {
  FL_INVARIANT(proxy_handle_.has_value(), "sessions exist only after the proxy started");
  return *proxy_handle_;
}

void GithubManager::set_proxy_handle(gh::ProxyHandle handle) {
  FL_INVARIANT(!proxy_handle_, "the proxy starts once per daemon");
  proxy_handle_ = std::move(handle);
}

// Waits for the same lock that login_for_session holds while it requests a device code, so the
// answer may be delayed by that request but never shows a half-built login.
asio::awaitable<std::optional<PendingLogin>> GithubManager::pending_login() {
  auto guard = co_await in_progress_mu_.lock();
  if (!in_progress_) co_return std::nullopt;
  // A finished login stays in in_progress_ until the next one replaces it, so its outcome has to
  // be checked as well as its presence.
  if (in_progress_->outcome.get().kind != LoginOutcome::Kind::Pending) co_return std::nullopt;
  co_return PendingLogin{in_progress_->user_code, in_progress_->verification_uri, in_progress_->expires_at,
                        in_progress_->session};
}

void GithubManager::set_ca_files_writer(std::function<void()> writer) {
  std::lock_guard lk(ca_files_mu_);
  ca_files_writer_ = std::move(writer);
}

SessionProxyEnv GithubManager::session_proxy_env(uint64_t session_id, std::vector<std::string> profiles) {
  {
    // The lock is held while the files are written, so a second session starting at the same time
    // waits until they are complete.
    std::lock_guard lk(ca_files_mu_);
    if (ca_files_writer_) {
      ca_files_writer_();
      // Cleared only after the writer returns. If it throws, it stays set and the next session
      // tries again.
      ca_files_writer_ = nullptr;
    }
  }
  const std::string user = fmt::format("s{}", session_id);
  const auto& proxy = proxy_handle().proxy;
  const std::string password = proxy->register_session(user, std::move(profiles));
  const std::string url =
      fmt::format("http://{}:{}@{}:{}", user, password, proxy->addr.address().to_string(), proxy->addr.port());
  const std::string bundle = fmt::format("{}/ca-bundle.crt", "/etc/ferrowlight");
  const std::string cert = fmt::format("{}/ferrowlight-ca.pem", "/etc/ferrowlight");
  const std::string none = "localhost,127.0.0.1,::1";
  // Sessions see this fixed word in place of a GitHub token. The real token goes into the token
  // slot and never into the environment built here.
  const std::string placeholder = "ferrowlight-proxy";
  SessionProxyEnv out;
  // Both spellings of the proxy variables are set because tools differ in which one they read.
  // NODE_EXTRA_CA_CERTS adds to Node's built-in roots, so it needs just the proxy's certificate;
  // the variables that replace a tool's trust store get the full bundle. The GIT_CONFIG entries
  // give git a credential helper without touching a config file in the session.
  out.env = {{"https_proxy", url},
             {"HTTPS_PROXY", url},
             {"no_proxy", none},
             {"NO_PROXY", none},
             {"SSL_CERT_FILE", bundle},
             {"CURL_CA_BUNDLE", bundle},
             {"GIT_SSL_CAINFO", bundle},
             {"REQUESTS_CA_BUNDLE", bundle},
             {"JULIA_SSL_CA_ROOTS_PATH", bundle},
             {"NODE_EXTRA_CA_CERTS", cert},
             {"GH_TOKEN", placeholder},
             {"GIT_CONFIG_COUNT", "1"},
             {"GIT_CONFIG_KEY_0", "credential.helper"},
             {"GIT_CONFIG_VALUE_0",
              fmt::format("!f() {{ echo username=ferrowlight; echo password={}; }}; f", placeholder)}};
  // The mount target must match the directory used for the bundle and cert paths above, or the
  // variables would point at files that do not exist in the session.
  out.ca_mount = {ca_files_dir_, "/etc/ferrowlight", ferrowlight_sandbox::MountKind::Ro, std::nullopt, std::nullopt};
  return out;
}

void GithubManager::revoke_session_credentials(uint64_t session_id) {
  (void)proxy_handle().proxy->remove_credentials(fmt::format("s{}", session_id));
}

// Collects what a successor needs to keep running sessions connected: the listener and the users'
// passwords and profiles. The duplicated descriptor is returned as a plain number, so the receiver
// of the result has to close it or pass it on.
ProxyHandoff GithubManager::proxy_handoff_state() const {
  const auto& proxy = proxy_handle().proxy;
  ProxyHandoff h;
  h.listener_fd = base::dup_fd(proxy->listener_fd);
  for (auto& [user, cred] : proxy->credential_entries()) {
    h.passwords.emplace_back(user, cred.password);
    // Users without profiles are left out; start_github reads a missing entry as an empty list.
    if (!cred.profiles.empty()) h.profiles.emplace_back(user, cred.profiles);
  }
  return h;
}

void GithubManager::note_failed_login(const std::string& session) {
  std::lock_guard lk(failed_mu_);
  // Uses the steady clock, so a change of the system time neither shortens nor extends the pause.
  // A later failure of the same session overwrites the time and restarts the pause.
  failed_at_[session] = std::chrono::steady_clock::now();
}

// ---- login on behalf of a session ---------------------------------------------

asio::awaitable<void> finish_login(gh::HttpClient client, std::string client_id, std::shared_ptr<GithubManager> manager,
                                   std::shared_ptr<LoginInProgress> login, gh::DeviceCode code,
                                   gh::GithubEndpoints endpoints) {
  // The outcome is set last. A waiter that wakes up and asks again at once then already finds the
  // failure time, and cannot slip past the pause.
  auto fail = [&](const base::Error& why) {
    base::log::warn(log_target::github, "github: login failed: {}", why.one_line());
    vm::GithubLoginResolved resolved{false, ""};
    manager->events_.send(std::move(resolved));
    manager->note_failed_login(login->session);
    login->outcome.set(LoginOutcome{LoginOutcome::Kind::Failed, {}});
  };
  LoginPollResult r;
  try {
    r = co_await poll_for_token(client, endpoints, client_id, code);
  } catch (const std::exception& e) {
    // Turns a thrown error into a poll result, so it is reported by the same checks as an error
    // the poll returned.
    r = gh::GithubError::http(e.what());
  }
  if (std::holds_alternative<LoginExpired>(r)) co_return fail(base::Error("the code expired"));
  if (std::holds_alternative<LoginDenied>(r)) co_return fail(base::Error("access was denied"));
  if (auto* e = std::get_if<gh::GithubError>(&r)) co_return fail(*e);
  // Reached only after the expired, denied and error results have returned, which is what lets
  // std::get take the tokens without another test.
  gh::Tokens tokens = std::get<gh::Tokens>(std::move(r));
  gh::UserInfo user;
  try {
    // The token is used once to look up the user before anything is stored, so a token GitHub does
    // not accept never replaces the current login.
    user = co_await gh::fetch_user(client, endpoints, tokens.access_token);
  } catch (const base::Error& e) {
    base::log::warn(log_target::github, "github: the new token was rejected: {}", e.message());
    vm::GithubLoginResolved resolved{false, ""};
    manager->events_.send(std::move(resolved));
    manager->note_failed_login(login->session);
    login->outcome.set(LoginOutcome{LoginOutcome::Kind::Failed, {}});
    co_return;
  }
  TokenFile file = token_file_from_response(client_id, user.login, tokens);
  try {
    save_token_file(file, manager->token_file());
    // Noted only after a successful save, so the time belongs to the file just written.
    manager->note_own_write(file_mtime(manager->token_file()));
  } catch (const base::Error& e) {
    // A failed save does not fail the login: the token is still used from memory below, but it
    // will not be in the file for a later start.
    base::log::warn(log_target::github, "github: saving the token: {}", e.one_line());
  }
  // The slot and the current login are updated before the outcome is set, so whoever is woken by
  // the outcome finds both in place.
  manager->token_slot_.set(tokens.access_token);
  manager->set_current(file);
  base::log::info(log_target::github, "github: logged in as {}", user.login);
  vm::GithubLoginResolved resolved{true, user.login};
  manager->events_.send(std::move(resolved));
  login->outcome.set(LoginOutcome{LoginOutcome::Kind::Token, tokens.access_token});
}

// Returns the token of a login the user completed, or nothing if it failed or could not be
// started. Callers that arrive while a login is pending share it, so the user sees one code and
// not one per session. The lock is held across the device-code request: a second caller waits
// there, then finds the pending login and joins it.
asio::awaitable<std::optional<std::string>> GithubManager::login_for_session(std::string user, std::string host) {
  std::optional<base::WatchReceiver<LoginOutcome>> outcome;
  {
    auto guard = co_await in_progress_mu_.lock();
    if (in_progress_ && in_progress_->outcome.get().kind == LoginOutcome::Kind::Pending) {
      // Joining skips the pause below, since it causes no new prompt.
      outcome.emplace(in_progress_->outcome.subscribe());
    } else {
      {
        // A session whose login just failed or was refused waits before it
        // may prompt the user again.
        std::lock_guard lk(failed_mu_);
        // The key is the proxy user name, such as s7. finish_login records failures under
        // login->session, which is set from the same value.
        auto it = failed_at_.find(user);
        if (it != failed_at_.end() && std::chrono::steady_clock::now() - it->second < failed_login_pause) {
          base::log::info(log_target::github, "github: session {} asked for a login again too soon; not starting one",
                          user);
          co_return std::nullopt;
        }
      }
      std::error_code marker_ec;
      // Looked up for each new login, so adding or removing the marker takes effect without a
      // restart. If the check itself fails, exists returns false and the standard app is used.
      const bool dangerous = std::filesystem::exists(dangerous_marker_, marker_ec);
      const LoginApp& app = login_app(dangerous);
      gh::HttpClient client;
      gh::DeviceCode code;
      std::string client_id;
      const gh::GithubEndpoints endpoints = gh::GithubEndpoints::github();
      try {
        client_id = std::string(require_client_id(app));
        client = gh::github_http_client();
        try {
          code = co_await gh::request_device_code(client, endpoints, client_id, "repo");
        } catch (const base::Error& e) {
          throw e.context("requesting a device code");
        }
      } catch (const base::Error& e) {
        base::log::warn(log_target::github, "github: cannot start a login: {}", e.one_line());
        // Nobody was prompted, so no failure time is recorded and the session may ask again
        // immediately.
        co_return std::nullopt;
      }
      base::log::info(log_target::github, "github: session {} needs credentials for {}; login code {} at {} ({} permissions)",
                      user, host, code.user_code, code.verification_uri, app.permissions);
      auto login = std::make_shared<LoginInProgress>();
      login->user_code = code.user_code;
      login->verification_uri = code.verification_uri;
      login->session = user;
      // Turns the lifetime into an absolute Unix time: 900 seconds granted at 1700000000 expire at
      // 1700000900.
      login->expires_at = base::unix_seconds() + code.expires_in;
      vm::GithubLoginRequested requested{code.user_code, code.verification_uri, login->expires_at, user};
      // Sent before the background task is spawned, so subscribers see the request before its
      // result.
      events_.send(std::move(requested));
      // The detached task holds its own references to the manager and the login, and so can finish
      // after the session that asked has gone.
      auto self = shared_from_this();
      asio::co_spawn(co_await asio::this_coro::executor,
                     finish_login(client, client_id, self, login, code, endpoints), asio::detached);
      // Has to come before the move on the next line, which leaves login empty.
      outcome.emplace(login->outcome.subscribe());
      in_progress_ = std::move(login);
    }
  }
  // Runs after in_progress_mu_ is released, so others can join or query the login meanwhile. The
  // value is read before each wait, so an outcome that is already set is returned without waiting
  // for another change.
  for (;;) {
    LoginOutcome now = outcome->get();
    if (now.kind == LoginOutcome::Kind::Token) co_return now.token;
    if (now.kind == LoginOutcome::Kind::Failed) co_return std::nullopt;
    if (!co_await outcome->changed()) co_return std::nullopt;
  }
}

namespace {

// The proxy's way to the manager; it never keeps the manager alive.
class ManagerLoginRequester final : public gh::LoginRequester {
 public:
  explicit ManagerLoginRequester(std::weak_ptr<GithubManager> manager) : manager_(std::move(manager)) {}
  asio::awaitable<std::optional<std::string>> request_login(std::string user, std::string host) override {
    auto manager = manager_.lock();
    if (!manager) co_return std::nullopt;
    // The local shared_ptr keeps the manager alive until the login has ended, even if its other
    // owners let go during the wait.
    co_return co_await manager->login_for_session(std::move(user), std::move(host));
  }

 private:
  // The manager holds the proxy's handle and the proxy's configuration holds this object; a
  // shared_ptr here could close that circle and keep the manager from ever being destroyed.
  std::weak_ptr<GithubManager> manager_;
};

// Replaces the file's content in place and throws on the first error, which can leave the file
// shorter than the text.
void write_file(const std::filesystem::path& path, std::string_view text) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) throw base::Error(base::os_error_text(errno));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = base::retry_eintr([&] { return ::write(fd.get(), text.data() + done, text.size() - done); });
    if (n < 0) {
      throw base::Error(base::os_error_text(errno));
    }
    // A write may take only part of the data: if 4096 of 10000 bytes go out, the next call starts
    // at offset 4096 with 5904 left.
    done += size_t(n);
  }
}

// A token file that cannot be read costs the stored login, not the start of the daemon: the caller
// gets nothing and goes on anonymously.
std::optional<TokenFile> log_ignored_error(const std::filesystem::path& path) {
  try {
    return read_token_file(path);
  } catch (const base::Error& e) {
    base::log::warn(log_target::github, "ignoring {}: {}", path.string(), e.one_line());
    return std::nullopt;
  }
}

}  // namespace

void check_github_start(const GithubStart& start) {
  // A CA that is there must read; none yet is made when a session first
  // needs it, by whichever daemon runs then.
  base::with_context("proxy CA", [&] { (void)gh::load_ca(start.sandbox_state / "ca"); });
  // The loaded policy is dropped, as only the errors matter here; start_github loads it again. It
  // is checked even when refuse_all is set, although start_github would then not use it.
  if (start.policy) (void)ferrowlight_policyhost::load_github_policy(*start.policy, start.policy_module, log_target::github);
}

asio::awaitable<std::shared_ptr<GithubManager>> start_github(GithubStart start) {
  auto ex = co_await asio::this_coro::executor;
  // The CA is read or made when the first session needs the files that
  // trust it, or the proxy intercepts: an idle daemon loads no TLS library.
  auto ca = std::make_shared<gh::CaKeeper>(start.sandbox_state / "ca");
  // The directory is made now but filled by the first session's write_ca_files, which does not
  // create it itself.
  const std::filesystem::path ca_files_dir = start.sandbox_state / "etc/ferrowlight";
  std::error_code ec;
  std::filesystem::create_directories(ca_files_dir, ec);
  if (ec) throw base::Error(base::os_error_text(ec.value()));
  if (!start.ca_bundle)
    base::log::warn(log_target::github, "no CA bundle found in the images; sessions trust only the ferrowlight CA");
  // Captures copies because it runs long after this coroutine has ended. It shares the CaKeeper
  // with the proxy's configuration, so the certificate written for sessions comes from the same CA
  // the proxy uses.
  auto write_ca_files = [ca, ca_files_dir, ca_bundle = start.ca_bundle] {
    std::shared_ptr<gh::CertificateAuthority> authority = base::with_context("proxy CA", [&] { return ca->get(); });
    std::string bundle;
    if (ca_bundle) {
      std::ifstream in(*ca_bundle, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      // Also catches a bundle that could not be opened, since a failed open leaves the stream in a
      // failed state.
      if (!in) throw base::os_error(fmt::format("reading {}", ca_bundle->string()));
      bundle = ss.str();
      // Without the newline, the last END line of the bundle would run into the BEGIN line of the
      // certificate appended next. The empty test also keeps back() from being called on an empty
      // string.
      if (bundle.empty() || bundle.back() != '\n') bundle.push_back('\n');
    }
    bundle += authority->cert_pem();
    write_file(ca_files_dir / "ca-bundle.crt", bundle);
    write_file(ca_files_dir / "ferrowlight-ca.pem", authority->cert_pem());
  };
  // 7-9. the stored login
  const std::filesystem::path token_path = start.home / token_file_name;
  std::optional<TokenFile> loaded = log_ignored_error(token_path);
  // Filled before loaded is moved into the manager below. Without a stored login the slot starts
  // empty.
  gh::TokenSlot slot(loaded ? std::optional<std::string>(loaded->access_token) : std::nullopt);
  if (loaded)
    base::log::info(log_target::github, "github: proxying as {}", loaded->login);
  else
    base::log::info(log_target::github, "github: proxying anonymously (no login; run `{} github login`)",
                    program_name());
  // The manager.
  GithubEvents events(github_event_slots);
  auto manager = GithubManager::create(std::move(loaded), token_path, ca_files_dir, slot, start.home, events);
  manager->set_ca_files_writer(std::move(write_ca_files));
  // The proxy's configuration.
  auto config = gh::ProxyConfig::make(ca, std::make_shared<gh::TokenSlot>(slot));
  config.set_login_requester(std::make_shared<ManagerLoginRequester>(manager));
  config.extra_roots = std::move(start.extra_roots);
  config.resolve_overrides = std::move(start.resolve_overrides);
  // refuse_all takes precedence over a policy. A policy that fails to load throws here, before a
  // listener is bound or a proxy started.
  if (start.refuse_all) {
    config.set_policy(std::make_shared<gh::RefuseAll>(*start.refuse_all));
  } else if (start.policy) {
    config.set_policy(ferrowlight_policyhost::load_github_policy(*start.policy, start.policy_module, log_target::github));
  } else {
    base::log::info(log_target::github, "github: no policy; sessions may do everything the token can");
  }
  // listener and start
  gh::ProxyHandle handle;
  if (start.handoff) {
    // Owns the inherited descriptor until the acceptor takes it, so an error in between closes it.
    base::UniqueFd fd(start.handoff->listener_fd);
    // The flag had to be off for the descriptor to survive the exec; it is set again so that
    // programs started from here do not inherit the listener.
    base::set_cloexec(fd.get(), true);
    tcp::acceptor listener(ex);
    boost::system::error_code aec;
    // From here the acceptor closes the descriptor, which is why fd gives it up right after the
    // check; otherwise it would be closed twice.
    listener.assign(tcp::v4(), fd.get(), aec);
    if (aec) throw base::Error({"the inherited proxy listener", aec.message()});
    (void)fd.release();
    listener.non_blocking(true, aec);
    if (aec) throw base::Error(aec.message());
    std::map<std::string, std::vector<std::string>> profiles(start.handoff->profiles.begin(),
                                                             start.handoff->profiles.end());
    std::vector<std::pair<std::string, gh::ProxyCredential>> restore;
    for (auto& [user, password] : start.handoff->passwords) {
      auto it = profiles.find(user);
      // If s1 and s2 have passwords but only s2 has a profiles entry, s1 is restored with an empty
      // list. Keeping the old passwords and the old listener keeps the proxy URLs in running
      // sessions valid.
      restore.emplace_back(user, gh::ProxyCredential{password, it == profiles.end() ? std::vector<std::string>{}
                                                                                      : it->second});
    }
    handle = base::with_context("restarting the GitHub proxy",
                                [&] { return gh::start_proxy(std::move(listener), std::move(config), std::move(restore)); });
  } else {
    handle = base::with_context("starting the GitHub proxy", [&] {
      tcp::acceptor listener = [&] {
        try {
          return base::listen_tcp(ex, config.listen);
        } catch (const base::Error& e) {
          // Adds the address to the error, as the system's message alone does not say which one
          // could not be bound.
          throw base::Error({fmt::format("binding {}:{}", config.listen.address().to_string(), config.listen.port()),
                             e.message()});
        }
      }();
      return gh::start_proxy(std::move(listener), std::move(config), {});
    });
  }
  // Logs the running proxy's own address, because an inherited listener need not match
  // config.listen.
  base::log::info(log_target::github, "github proxy on {}:{}", handle.proxy->addr.address().to_string(),
                  handle.proxy->addr.port());
  // Must happen before the manager is returned: session_proxy_env fails its invariant without the
  // handle.
  manager->set_proxy_handle(std::move(handle));
  // token upkeep
  asio::co_spawn(ex, refresh_token_loop(manager, start.refresh_period), asio::detached);
  co_return manager;
}

}  // namespace zezozuzizovu
