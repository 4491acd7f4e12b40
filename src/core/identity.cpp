/*
 * Derives a program's names from its path and holds the process-wide program name. The two
 * identity functions are independent of that name, which program_name reads without a lock and
 * set_program_name publishes once.
 */
#include "core/identity.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <utility>

namespace zezozuzizovu {

std::string_view program_base_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // For "/" the part after the slash is empty. The result points into `path` and lives no longer
  // than its text.
  auto slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (base == "." || base == "..") return {};
  return base;
}

ProgramIdentity identity_from_program_path(std::string_view program_path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> agents{{
      {"claudecell", "claude"},
      {"codexcell", "codex"},
      {"geminicell", "gemini"},
      {"opencodecell", "opencode"},
  }};
  ProgramIdentity id{"dunecell", ".dunecell", "DUNECELL_HOME", "DUNECELL_SOCKET", std::nullopt, true};
  auto base = program_base_name(program_path);
  for (const auto& [prog, agent] : agents) {
    // Only an exact match selects an agent: "/usr/bin/codexcell" gives codex, while the other
    // fields stay the same.
    if (base == prog) id.default_agent = agent;
  }
  return id;
}

ProgramIdentity plain_identity() {
  return ProgramIdentity{"ferrowlight", ".ferrowlight", "FERROWLIGHT_HOME", std::nullopt, std::nullopt, false};
}

namespace {
// Set once on the main thread before other threads exist; read lock-free.
std::atomic<const std::string_view*> g_program_name{nullptr};
std::once_flag g_program_name_once;
std::string_view g_program_name_storage;
}  // namespace

std::string_view program_name() {
  const auto* p = g_program_name.load(std::memory_order_acquire);
  return p ? *p : std::string_view("ferrowlight");
}

void set_program_name(std::string_view name) {
  std::call_once(g_program_name_once, [&] {
    // The view is stored before its pointer is released, so a reader that sees the pointer sees
    // the name. The characters aren't copied and must stay alive.
    g_program_name_storage = name;
    g_program_name.store(&g_program_name_storage, std::memory_order_release);
  });
}

}  // namespace zezozuzizovu
