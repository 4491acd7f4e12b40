#include "core/helpers.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "core/text.hpp"

namespace zezozuzizovu {

namespace {

bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Length of the UTF-8 sequence starting at s[i] and its code point; a stray
// byte counts as one byte that is no space.
size_t decode_at(std::string_view s, size_t i, std::uint32_t* cp) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  if (i + n > s.size() || !cli::valid_utf8(s.substr(i, n))) n = 1;
  std::uint32_t v = n == 1 ? c : c & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  *cp = (n == 1 && c >= 0x80) ? 0xFFFD : v;
  return n;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    std::uint32_t cp;
    size_t n = decode_at(s, 0, &cp);
    if (!is_unicode_space(cp)) break;
    s.remove_prefix(n);
  }
  for (;;) {
    if (s.empty()) return s;
    // Step back to the start of the last character.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::uint32_t cp;
    size_t n = decode_at(s, start, &cp);
    if (start + n != s.size() || !is_unicode_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::uint64_t parse_ttl(std::string_view text) {
  std::string_view s = trim_unicode_space(text);
  size_t split = 0;
  while (split < s.size() && s[split] >= '0' && s[split] <= '9') ++split;
  std::string_view number = s.substr(0, split);
  std::string_view unit = s.substr(split);
  const char* form = "ttl must look like 10m, 2h or 90s";
  const char* too_large = "number too large to fit in target type";
  if (number.empty()) throw base::Error(std::vector<std::string>{form, "cannot parse integer from empty string"});
  std::uint64_t n = 0;
  for (char c : number) {
    auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) throw base::Error(std::vector<std::string>{form, too_large});
    n = n * 10 + d;
  }
  std::uint64_t scale;
  if (unit.empty() || unit == "s") scale = 1;
  else if (unit == "m") scale = 60;
  else if (unit == "h") scale = 3600;
  else if (unit == "d") scale = 86400;
  else throw base::errorf("unknown ttl unit {}", unit);
  if (n > UINT64_MAX / scale) throw base::Error(std::vector<std::string>{form, too_large});
  return n * scale;
}

std::string client_label_from(const char* user_env, const std::filesystem::path& hostname_file) {
  std::string user = "local";
  if (user_env && cli::valid_utf8(user_env)) user = user_env;
  std::optional<std::string> host;
  if (auto content = base::read_file(hostname_file.string()); content && cli::valid_utf8(*content)) {
    std::string_view t = trim_unicode_space(*content);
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

}  // namespace zezozuzizovu
