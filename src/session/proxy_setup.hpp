#pragma once
// What GitHub access gives a new session, and the hooks through which the
// registry asks for it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sandbox/mount.hpp"

namespace zezozuzizovu {

// What GitHub access gives a new session: its proxy environment, appended
// after the session's own, and the mount of the CA files a sandbox needs.
struct SessionProxySetup {
  std::vector<std::pair<std::string, std::string>> env;
  ferrowlight_sandbox::MountSpec ca_mount;
};
struct SessionProxyHooks {
  // `on_host`: the session has no sandbox, so no mount shows the CA files.
  std::function<std::optional<SessionProxySetup>(uint64_t id, std::vector<std::string> profiles, bool on_host)> setup;
  std::function<void(uint64_t id)> revoke;
  // The GitHub login of the token held now, if any.
  std::function<std::optional<std::string>()> login;
};

}  // namespace zezozuzizovu
