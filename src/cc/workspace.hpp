#pragma once
// Which folders a client may give a new session as its workspace: never
// "/", nor the state directory or anything inside it (its keys and tokens),
// except the sessions' own work folders under sandbox/work.
#include <filesystem>
#include <optional>
#include <string>

namespace zezozuzizovu {

// The refusal's text, or nothing when `dir` may be a workspace.
std::optional<std::string> workspace_refusal(const std::filesystem::path& dir, const std::filesystem::path& state_dir);

}  // namespace zezozuzizovu
