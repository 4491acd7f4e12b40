#include "core/state_home.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "core/identity.hpp"

namespace zezozuzizovu {

namespace {
// An empty variable counts as unset: it must never put the state in the
// current directory.
std::optional<std::string> env_value(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}
}  // namespace

StateHome resolve_home(const std::optional<std::filesystem::path>& home, const ProgramIdentity& identity) {
  namespace fs = std::filesystem;
  StateHome out;
  if (home) {
    out.home = *home;
  } else if (auto v = env_value(identity.home_env)) {
    out.home = *v;
  } else if (auto h = env_value("HOME")) {
    out.home = fs::path(*h) / std::string(identity.state_dir);
  } else {
    throw base::Error("HOME is not set");
  }
  // Only a folder made here gets its mode: an existing one (perhaps shared,
  // sticky or another user's) is never changed; the daemon checks it.
  std::error_code ec;
  if (out.home.has_parent_path()) fs::create_directories(out.home.parent_path(), ec);
  if (!ec && ::mkdir(out.home.c_str(), 0700) < 0 && errno != EEXIST) ec = std::error_code(errno, std::generic_category());
  if (ec) throw base::Error({fmt::format("creating {}", out.home.string()), base::os_error_text(ec.value())});
  if (!home && identity.socket_env) {
    if (auto s = env_value(*identity.socket_env)) out.session_socket = fs::path(*s);
  }
  return out;
}

std::filesystem::path control_socket_path(const StateHome& home) {
  return home.session_socket ? *home.session_socket : home.home / "sock";
}

}  // namespace zezozuzizovu
