/*
 * Finds the machine stanzas kept under ~/.ssh/ferrowlight, parses them, and picks the private key
 * that goes with a machine's certificate. The listed paths are what read_machine_config takes, and
 * the records it returns are what find_matching_key needs. Nothing is cached: each call reads HOME
 * and the files again, so an edit on disk shows at the next call. Quoting a word for a
 * control-mode line stands apart and touches no files.
 */
#include "ssh/machines.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/text.hpp"
#include "core/text.hpp"
#include "proto/ticket.hpp"
#include "ssh/ca.hpp"

namespace zezozuzizovu::ssh {

namespace fs = std::filesystem;

namespace {

// An empty file gives an empty string: inserting an empty buffer fails the output stream s, not
// in, so the second check passes.
std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw base::Error({fmt::format("reading {}", path.string()), base::os_error_text(errno)});
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) throw base::Error({fmt::format("reading {}", path.string()), base::os_error_text(errno)});
  return s.str();
}

// The error_code overload turns a missing or unreachable path into false instead of an exception.
// Symbolic links are followed.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}


}  // namespace

// Only a leading "~/" is replaced, so "~" alone and "~bob/x" come back unchanged, as does
// everything when HOME is unset. With HOME=/home/u, "~/x" becomes /home/u/x.
fs::path expand_tilde(std::string_view path) {
  const char* home = std::getenv("HOME");
  if (!path.starts_with("~/") || !home) return fs::path(std::string(path));
  return fs::path(home) / std::string(path.substr(2));
}

std::vector<fs::path> list_enrolled_machines() {
  const fs::path dir = expand_tilde("~/.ssh/ferrowlight");
  std::vector<fs::path> entries;
  std::error_code ec;
  // A missing folder sets ec at once and gives an empty list; a failure midway keeps the entries
  // read so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  std::sort(entries.begin(), entries.end());
  std::vector<fs::path> out;
  for (const auto& e : entries)
    if (is_regular(e / "config")) out.push_back(e / "config");
  // Added after the sorted entries so that it comes last. The loop above cannot have added it,
  // since it looks for "config" one level below each entry.
  if (is_regular(dir / "config")) out.push_back(dir / "config");
  return out;
}

std::vector<EnrolledMachine> read_machine_config(const fs::path& file) {
  const std::string text = read_whole(file);
  std::vector<EnrolledMachine> kept;
  std::optional<EnrolledMachine> current;
  // Called at each host line and once at the end of the text. A stanza without a host name is
  // dropped here; the reset is needed because moving the value out leaves the optional engaged.
  auto close = [&] {
    if (current && !current->host_name.empty()) kept.push_back(std::move(*current));
    current.reset();
  };
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // One past the size ends the loop, so a last line without a newline is still parsed. After a
    // final newline one empty line follows, which is skipped.
    start = nl == std::string::npos ? text.size() + 1 : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::trim_white_space(line);
    if (line.empty() || line.starts_with('#')) continue;
    const size_t sep = line.find_first_of(" \t=");
    if (sep == std::string_view::npos) continue;
    const std::string key = base::ascii_lower(base::trim_white_space(line.substr(0, sep)));
    std::string_view value = base::trim_white_space(line.substr(sep + 1));
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    if (key == "host") {
      close();
      current.emplace();
      current->name = std::string(value);
      continue;
    }
    if (!current) continue;
    if (key == "hostname") current->host_name = std::string(value);
    else if (key == "user") current->user = std::string(value);
    else if (key == "identityfile") current->identity_file = expand_tilde(value);
    else if (key == "certificatefile") current->certificate_file = expand_tilde(value);
  }
  close();
  // The host name is judged by length alone: "relay.example", at 13 characters, is dropped.
  std::vector<EnrolledMachine> out;
  for (auto& m : kept)
    if (m.host_name.size() == 64 && !m.certificate_file.empty()) out.push_back(std::move(m));
  return out;
}

// An existing configured identity file wins without being compared with the certificate. Otherwise
// the search goes through the public keys in ~/.ssh.
fs::path find_matching_key(const EnrolledMachine& machine) {
  if (!machine.identity_file.empty() && is_regular(machine.identity_file)) return machine.identity_file;
  const std::string cert_text(base::trim_white_space(read_whole(machine.certificate_file)));
  Certificate cert;
  try {
    // The certificate is the second field of its line. With a single field, rest stays empty and
    // base64_decode refuses it.
    auto sp = cert_text.find_first_of(" \t");
    auto rest = sp == std::string::npos ? std::string_view() : base::trim_white_space(std::string_view(cert_text).substr(sp));
    auto blob = base64_decode(rest.substr(0, rest.find_first_of(" \t")));
    if (!blob) throw base::Error("not base64");
    cert = parse_certificate(*blob);
  } catch (const base::Error& e) {
    throw e.context("parsing certificate");
  }
  auto missing = [&] {
    return base::errorf("no private key in ~/.ssh matches the certificate {} (add IdentityFile to its config)",
                        machine.certificate_file.string());
  };
  std::error_code ec;
  fs::directory_iterator it(expand_tilde("~/.ssh"), ec);
  if (ec) throw missing();
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    const std::string name = p.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "pub") continue;
    try {
      PublicKeyLine key = parse_public_key_line(read_whole(p));
      WireReader r(key.blob);
      // Skips the type name, which differs between a plain key and its certificate. For
      // ssh-ed25519 the offset becomes 4 + 11 = 15, and only the fields after it are compared.
      r.string();
      if (!std::equal(key.blob.begin() + long(r.offset()), key.blob.end(), cert.key_fields.begin(),
                      cert.key_fields.end()))
        continue;
    } catch (const base::Error&) {
      // One unreadable or malformed .pub file must not stop the search.
      continue;
    }
    fs::path priv = p;
    // With no argument this removes the extension: mine.pub becomes mine. If that file is absent,
    // the search goes on.
    priv.replace_extension();
    std::error_code e2;
    if (fs::exists(priv, e2)) return priv;
  }
  throw missing();
}

// An empty word is quoted, since bare it would vanish from the line. Every control character
// forces quotes, so a carriage return always reaches the switch that refuses it.
std::string quote_arg(std::string_view word) {
  bool quote = word.empty();
  for (size_t i = 0; !quote && i < word.size();) {
    // Decoding whole characters lets non-ASCII white space force quotes too. A byte that does not
    // decode counts as one replacement character, so the loop still moves on.
    auto next = base::utf8_next(word, i);
    const char32_t c = next ? next->first : 0xfffd;
    const size_t len = next ? next->second : 1;
    quote = base::is_white_space(c) || c == U'"' || c == U'\'' || c == U';' || c == U'\\' || c == U'#' || c < 0x20 ||
            c == 0x7f;
    i += len;
  }
  if (!quote) return std::string(word);
  std::string out = "\"";
  // Going byte by byte is enough, because the escaped characters are ASCII and never occur inside
  // a multi-byte UTF-8 sequence.
  for (char c : word) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '$': out += "\\$"; break;
      case '`': out += "\\`"; break;
      // A raw line break would split the word into a second command on
      // the machine that reads the line.
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      // Control mode ends a line at a CR too, and has no escape for it.
      case '\r': throw base::Error("a word holds a carriage return, which cannot be sent to a machine");
      default: out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace zezozuzizovu::ssh
