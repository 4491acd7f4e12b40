#pragma once
// Files below a directory that sessions can write to: every step is taken
// without following a link, so nothing a session planted there makes the
// daemon create, write or read somewhere else.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.hpp"

namespace ferrowlight_sandbox {

class TrustedDir {
 public:
  // The directory itself is ours and may be reached through links.
  // Throws base::Error when it cannot be opened.
  explicit TrustedDir(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  // `path` relative to the root when it lies below it.
  std::optional<std::filesystem::path> relative(const std::filesystem::path& path) const;

  // Each missing component of `rel` is made a directory; 0, or the error
  // number (ELOOP for a link on the way).
  int make_dirs(const std::filesystem::path& rel) const;
  // Opens `rel` (O_PATH) without following any link, the last one
  // included; -1 with errno set (ELOOP for a link) otherwise.
  base::UniqueFd open_path(const std::filesystem::path& rel) const;
  // Writes a new file; false when anything is there already, a link
  // (dangling or not) included. Throws base::Error on other failures.
  bool create_file(const std::filesystem::path& rel, std::string_view text) const;
  // Makes the file hold `text`, written in place (open binds keep seeing
  // it) and only when its bytes differ; never through a link. Throws
  // base::Error.
  void rewrite_file(const std::filesystem::path& rel, std::string_view text) const;
  // The file's bytes, or nothing when it is missing, a link or unreadable.
  std::optional<std::string> read_file(const std::filesystem::path& rel) const;

 private:
  // The directory holding `rel`'s last component, and that component.
  base::UniqueFd parent_of(const std::filesystem::path& rel, std::string& name) const;

  std::filesystem::path root_;
  base::UniqueFd fd_;
};

// True for the errors of a path that is a link or leaves its directory.
bool is_link_error(int err);

}  // namespace ferrowlight_sandbox
