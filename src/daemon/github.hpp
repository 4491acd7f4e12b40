#pragma once
// GitHub access as the daemon runs it: the proxy serves every session, each
// session gets proxy credentials when it is created and loses them when it
// goes, and an upgrade carries the proxy's listener and credentials.
#include <utility>

#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/state_home.hpp"
#include "github/manager.hpp"

namespace zezozuzizovu {

struct CarriedProxy;

struct DaemonContext;

// Where the host's own trusted roots are; host sessions keep trusting them.
inline constexpr const char* host_ca_bundle = "/etc/ssl/certs/ca-certificates.crt";

// What start_github is given by this daemon: the sandbox state directory
// under the state directory, the policy options and the carried proxy.
GithubStart daemon_github_start(const StateHome& home, const std::optional<std::filesystem::path>& policy,
                                const std::optional<std::filesystem::path>& policy_module,
                                std::optional<CarriedProxy> carried);

// A host session has no /etc/ferrowlight mount: its CA paths name the host
// directory the mount would show.
SessionProxyEnv host_session_proxy_env(const SessionProxyEnv& env, const std::filesystem::path& ca_files_dir);

// Makes the manager the daemon's: the registry's session hooks, the request
// server's GitHub state and the hand-over's proxy part.
void install_github(DaemonContext& context, std::shared_ptr<GithubManager> manager);

}  // namespace zezozuzizovu
