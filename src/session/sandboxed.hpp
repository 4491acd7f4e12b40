#pragma once
// Creating a session in a sandbox of its own: the sandbox set-up, the
// child started through the sandbox launcher, and the wait for the
// launcher's report of its init's process id.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/session_sandbox.hpp"
#include "session/registry.hpp"

namespace zezozuzizovu {

inline constexpr auto sandbox_pid_wait = std::chrono::seconds(30);

// The report in a PID file's text: none while no newline has arrived;
// throws base::Error for a malformed or out-of-range report.
std::optional<uint32_t> parse_pid_report(std::string_view text);

// Runs the whole sandboxed creation for session `id`; the caller has taken
// the id. An empty `argv` runs the claude agent.
SessionInfo create_sandboxed_session(const Registry& registry, const ferrowlight_sandbox::SandboxContext& context,
                                     uint64_t id, std::vector<std::string> argv, uint16_t cols, uint16_t rows,
                                     const std::optional<std::string>& cwd, const SessionOptions& options,
                                     const SessionEvents& events, uint64_t booker = 0);

}  // namespace zezozuzizovu
