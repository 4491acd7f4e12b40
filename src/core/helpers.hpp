#pragma once
// Small stateless helpers the command-line client uses while running commands.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zezozuzizovu {

// "10m", "2h", "90s", "1d" or plain seconds. Fails with
// "ttl must look like 10m, 2h or 90s" or "unknown ttl unit {}".
std::uint64_t parse_ttl(std::string_view text);

// "user@host" (USER and /etc/hostname), or the user alone without a host.
std::string client_label();
// The same from given values: `user` absent means unset.
std::string client_label_from(const char* user, const std::filesystem::path& hostname_file);

// Keeps ASCII letters, digits and "-._~"; every other byte becomes %XX.
std::string percent_encode(std::string_view text);

std::vector<std::string> default_shell_command();

// The window size (columns, rows) of the terminal on `fd`; absent when it
// is not a terminal or a dimension is zero.
std::optional<std::pair<std::uint16_t, std::uint16_t>> terminal_size(int fd = 1);
// Writes `text` to standard output and flushes it.
void print_stdout(std::string_view text);

}  // namespace zezozuzizovu
