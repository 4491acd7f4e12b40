/*
 * Compile-time names that code passes when it logs, so that a target is spelled in one place;
 * `inline` lets any number of source files include them without duplicate definitions.
 */
#pragma once
// The program's log targets, one per subsystem, as the log filter names
// them (`SPDLOG_LEVEL=zezozuzizovu::viewer=debug`).
#include <string_view>

namespace zezozuzizovu::log_target {

// Each text is the namespace prefix followed by the constant's own name. Filters match the text,
// so changing one makes existing filter settings miss that target.
inline constexpr std::string_view cc = "zezozuzizovu::cc";
inline constexpr std::string_view cli = "zezozuzizovu::cli";
inline constexpr std::string_view daemon = "zezozuzizovu::daemon";
inline constexpr std::string_view github = "zezozuzizovu::github";
inline constexpr std::string_view handoff = "zezozuzizovu::handoff";
inline constexpr std::string_view local = "zezozuzizovu::local";
inline constexpr std::string_view modal = "zezozuzizovu::modal";
inline constexpr std::string_view overlay = "zezozuzizovu::overlay";
inline constexpr std::string_view registry = "zezozuzizovu::registry";
inline constexpr std::string_view sandbox = "zezozuzizovu::sandbox";
inline constexpr std::string_view session = "zezozuzizovu::session";
inline constexpr std::string_view sshsrv = "zezozuzizovu::sshsrv";
inline constexpr std::string_view viewer = "zezozuzizovu::viewer";

}  // namespace zezozuzizovu::log_target
