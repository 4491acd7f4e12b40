#pragma once
// Who this executable is: its names, its state directory and the agent its
// program name preselects.
#include <optional>
#include <string_view>

namespace zezozuzizovu {

struct ProgramIdentity {
  std::string_view name;
  std::string_view state_dir;
  std::string_view home_env;
  std::optional<std::string_view> socket_env;
  std::optional<std::string_view> default_agent;
  bool launcher = false;
};

// The launcher identity, with the agent that the program path's base name
// selects ("claudecell" gives "claude").
ProgramIdentity identity_from_program_path(std::string_view program_path);

// The identity without launcher: no bare invocation, no outer sandbox.
ProgramIdentity plain_identity();

// The last component of `path`, a trailing "/" ignored; empty for "", "/",
// "." and "..".
std::string_view program_base_name(std::string_view path);

// The process-wide program name: "ferrowlight" until set_program_name runs;
// only the first setting counts.
std::string_view program_name();
void set_program_name(std::string_view name);

}  // namespace zezozuzizovu
