/*
 * Turns command-line text and the process's surroundings into plain values, and writes text to
 * standard output. Bad ttl text throws a base::Error, while a missing host name or terminal only
 * shortens or empties the result. The one piece of state is the label that client_label builds
 * through client_label_from and keeps for the life of the process.
 */
#include "core/helpers.hpp"

#include <cstdio>

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/decimal.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/text.hpp"

namespace zezozuzizovu {

std::uint64_t parse_ttl(std::string_view text) {
  std::string_view s = base::trim_white_space(text);
  // The number ends at the first non-digit and the rest is the unit, so "1.5h" fails on the unit
  // ".5h", and "+5m" on an empty number.
  size_t split = 0;
  while (split < s.size() && s[split] >= '0' && s[split] <= '9') ++split;
  std::string_view number = s.substr(0, split);
  std::string_view unit = s.substr(split);
  const char* form = "ttl must look like 10m, 2h or 90s";
  const char* too_large = "number too large to fit in target type";
  if (const char* why = base::decimal_error(number)) throw base::Error(std::vector<std::string>{form, why});
  const std::uint64_t n = *base::parse_decimal(number);
  std::uint64_t scale;
  if (unit.empty() || unit == "s") scale = 1;
  else if (unit == "m") scale = 60;
  else if (unit == "h") scale = 3600;
  else if (unit == "d") scale = 86400;
  else throw base::errorf("unknown ttl unit {}", unit);
  // Dividing first keeps the product from wrapping: for days, the largest accepted n is
  // 213503982334601.
  if (n > UINT64_MAX / scale) throw base::Error(std::vector<std::string>{form, too_large});
  return n * scale;
}

std::string client_label_from(const char* user_env, const std::filesystem::path& hostname_file) {
  std::string user = "local";
  // A user that is set but empty is kept and gives "@host"; only an unset or non-UTF-8 one becomes
  // "local".
  if (user_env && base::valid_utf8(user_env)) user = user_env;
  std::optional<std::string> host;
  if (auto content = base::read_file(hostname_file.string()); content && base::valid_utf8(*content)) {
    std::string_view t = base::trim_white_space(*content);
    // A file of white space alone counts as no host.
    if (!t.empty()) host = std::string(t);
  }
  return host ? fmt::format("{}@{}", user, *host) : user;
}

// Read once: a client that opens two connections says hello twice.
std::string client_label() {
  static const std::string label = client_label_from(std::getenv("USER"), "/etc/hostname");
  return label;
}

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // char may be signed, and a negative value would index outside `hex`. Byte 0xC3 gives 12 and
    // 3, hence "%C3".
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::vector<std::string> default_shell_command() { return {"/bin/bash", "--login"}; }

std::optional<std::pair<std::uint16_t, std::uint16_t>> terminal_size(int fd) {
  struct winsize ws {};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
  return std::make_pair(static_cast<std::uint16_t>(ws.ws_col), static_cast<std::uint16_t>(ws.ws_row));
}

void print_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace zezozuzizovu
