#include "cc/workspace.hpp"

#include <system_error>

namespace zezozuzizovu {

namespace fs = std::filesystem;

namespace {

// Symbolic links and ".." resolved as far as the path exists, so neither
// leads into the state directory unseen.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(p, ec), ec);
  if (ec) r = fs::absolute(p, ec).lexically_normal();
  // "/a/b/" and "/a/b" are one folder.
  if (r.has_relative_path() && r.filename().empty()) r = r.parent_path();
  return r;
}

bool inside_or_equal(const fs::path& p, const fs::path& base) {
  auto pi = p.begin();
  for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi)
    if (pi == p.end() || *pi != *bi) return false;
  return true;
}

}  // namespace

std::optional<std::string> workspace_refusal(const fs::path& dir, const fs::path& state_dir) {
  const fs::path p = resolved(dir);
  if (p == p.root_path()) return std::string("a workspace may not be \"/\"");
  if (state_dir.empty()) return std::nullopt;
  const fs::path home = resolved(state_dir);
  if (!inside_or_equal(p, home)) return std::nullopt;
  const fs::path work = home / "sandbox" / "work";
  if (inside_or_equal(p, work) && p != work) return std::nullopt;
  return "a workspace may not be the state directory " + home.string() + " or inside it";
}

}  // namespace zezozuzizovu
