/*
 * Connects the GitHub proxy manager to the daemon at both ends of its life. Start settings are
 * built first, turning a proxy carried over an upgrade into the manager's own hand-over form;
 * installing then gives the session registry hooks for credentials and the context a function that
 * packs the running proxy up again. The hooks hold the manager weakly, so they yield nothing once
 * it is gone.
 */
#include "daemon/github.hpp"

#include <sys/stat.h>

#include <string_view>

#include "base/error.hpp"
#include "daemon/context.hpp"
#include "daemon/handoff.hpp"
#include "session/proxy_setup.hpp"
#include "session/registry.hpp"

namespace zezozuzizovu {

namespace {

constexpr std::string_view mount_inside = "/etc/ferrowlight";

// stat follows symbolic links, so a link to a regular file counts; a missing path or a directory
// gives nullopt.
std::optional<std::filesystem::path> host_bundle() {
  struct stat st {};
  if (::stat(host_ca_bundle, &st) == 0 && S_ISREG(st.st_mode)) return std::filesystem::path(host_ca_bundle);
  return std::nullopt;
}

}  // namespace

GithubStart daemon_github_start(const StateHome& home, const std::optional<std::filesystem::path>& policy,
                                const std::optional<std::filesystem::path>& policy_module,
                                std::optional<CarriedProxy> carried) {
  GithubStart start;
  start.home = home.home;
  start.sandbox_state = home.home / "sandbox";
  start.ca_bundle = host_bundle();
  start.policy = policy;
  if (policy) start.policy_module = policy_module;
  if (carried) {
    ProxyHandoff h;
    h.passwords = std::move(carried->passwords);
    h.profiles = std::move(carried->profiles);
    // The hand-over form holds a plain number, so ownership is released here; otherwise `carried`
    // would close the listener on return.
    h.listener_fd = carried->listener_fd.release();
    start.handoff = std::move(h);
  }
  return start;
}

SessionProxyEnv host_session_proxy_env(const SessionProxyEnv& env, const std::filesystem::path& ca_files_dir) {
  SessionProxyEnv out = env;
  for (auto& [name, value] : out.env) {
    // The character after the prefix must be a slash: "/etc/ferrowlight/a.crt" is rewritten,
    // "/etc/ferrowlightx/a.crt" and a bare "/etc/ferrowlight" are not. The slash is then skipped,
    // because joining an absolute path would discard ca_files_dir.
    if (value.starts_with(mount_inside) && value.size() > mount_inside.size() && value[mount_inside.size()] == '/')
      value = (ca_files_dir / value.substr(mount_inside.size() + 1)).string();
  }
  return out;
}

void install_github(DaemonContext& context, std::shared_ptr<GithubManager> manager) {
  std::weak_ptr<GithubManager> weak = manager;
  SessionProxyHooks hooks;
  hooks.setup = [weak](uint64_t id, std::vector<std::string> profiles, bool on_host) -> std::optional<SessionProxySetup> {
    auto m = weak.lock();
    if (!m) return std::nullopt;
    SessionProxyEnv env = m->session_proxy_env(id, std::move(profiles));
    if (on_host) env = host_session_proxy_env(env, m->ca_files_dir());
    return SessionProxySetup{std::move(env.env), std::move(env.ca_mount)};
  };
  hooks.revoke = [weak](uint64_t id) {
    if (auto m = weak.lock()) m->revoke_session_credentials(id);
  };
  hooks.login = [weak]() -> std::optional<std::string> {
    if (auto m = weak.lock()) return m->current_login();
    return std::nullopt;
  };
  context.registry->set_proxy_hooks(std::move(hooks));
  context.carry_proxy = [weak]() -> std::optional<CarriedProxy> {
    auto m = weak.lock();
    if (!m) return std::nullopt;
    ProxyHandoff h = base::with_context("the GitHub proxy", [&] { return m->proxy_handoff_state(); });
    CarriedProxy carried;
    // The number gets an owner before the strings are moved, so the listener is closed if the
    // result is dropped.
    carried.listener_fd.reset(h.listener_fd);
    carried.passwords = std::move(h.passwords);
    carried.profiles = std::move(h.profiles);
    return carried;
  };
  context.github = std::move(manager);
}

}  // namespace zezozuzizovu
