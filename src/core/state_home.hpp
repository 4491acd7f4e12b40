#pragma once
// Where this process keeps its state, and whether it runs inside a
// sandboxed session (then it talks to that session's daemon socket).
#include <filesystem>
#include <optional>


namespace zezozuzizovu {

struct ProgramIdentity;

struct StateHome {
  std::filesystem::path home;
  std::optional<std::filesystem::path> session_socket;
};

// `--home`, else the identity's home variable, else $HOME/<state_dir>; the
// directory is created (mode 0700). The session socket is read from the
// identity's socket variable only when `--home` was not given.
StateHome resolve_home(const std::optional<std::filesystem::path>& home, const ProgramIdentity& identity);

// The socket a client connects to: the session's when present, else <home>/sock.
std::filesystem::path control_socket_path(const StateHome& home);

}  // namespace zezozuzizovu
