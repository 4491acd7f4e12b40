#pragma once
// The machine's GitHub login: github.json in the state directory, shared by
// the command line and the daemon.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "ghproxy/github.hpp"

namespace zezozuzizovu {

inline constexpr std::string_view token_file_name = "github.json";
inline constexpr std::string_view dangerous_marker_name = "github-dangerous";

struct TokenFile {
  std::string client_id;
  std::string login;
  std::string access_token;
  std::optional<uint64_t> expires_at;
  std::optional<std::string> refresh_token;
  std::optional<uint64_t> refresh_expires_at;
  bool operator==(const TokenFile&) const = default;
};


TokenFile token_file_from_response(std::string client_id, std::string login, const ferrowlight_ghproxy::Tokens& tokens,
                                   uint64_t now = base::unix_seconds());
// The file's exact text: two-space pretty JSON, every key, no final newline.
std::string serialize_token_file(const TokenFile& file);
// Replaces `path` in one step with a file only the owner can read. Throws
// the bare system error.
void save_token_file(const TokenFile& file, const std::filesystem::path& path);
// None when there is no file; "reading {}" or "parsing {}" otherwise.
std::optional<TokenFile> read_token_file(const std::filesystem::path& path);
bool is_dangerous_token(const std::optional<TokenFile>& file);

}  // namespace zezozuzizovu
