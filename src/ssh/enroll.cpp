/*
 * Builds text only: nothing here runs a command or writes a file, and no state is kept between
 * calls. A relay setting passes through parse_relay and a host name through machine_name, which
 * reduce them to plain characters because the results land unquoted in shell commands, paths and
 * ssh_config lines. The stanza from ssh_config_block refers to the same per-machine directory that
 * enrollment_script fills, so the paths in both must change together. scp_enroll_command serves
 * the other route, where the client copies that directory through the relay.
 */
#include "ssh/enroll.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/text.hpp"
#include "p2p/endpoint.hpp"
#include "proto/records.hpp"
#include "proto/ticket.hpp"
#include "ssh/ca.hpp"

namespace zezozuzizovu::ssh {

namespace {

// Lists ASCII ranges instead of calling isalnum, whose answer depends on the locale. The empty
// string fails, so "@relay" and ":22" are refused.
bool plain_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  return true;
}

}  // namespace

std::optional<Relay> parse_relay(const std::optional<std::string>& relay) {
  if (!relay || relay->empty() || *relay == "none") return std::nullopt;
  std::string_view rest = *relay;
  // Splits at the first '@'. In "a@b@c" the rest, "b@c", is taken as the host and refused for its
  // '@'.
  if (auto at = rest.find('@'); at != std::string_view::npos) {
    if (!plain_name(rest.substr(0, at)))
      throw base::errorf("relay {}: the user may hold only letters, digits, '.', '_' and '-'", base::printable_text(*relay));
    rest.remove_prefix(at + 1);
  }
  Relay out;
  const auto colon = rest.find(':');
  const auto after = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  // A suffix counts as a port only if it is nonempty and all digits: "relay:2222" splits, while
  // "relay:22x" and "relay:" stay whole and fail the host check on their ':'.
  if (!after.empty() && after.find_first_not_of("0123456789") == std::string_view::npos) {
    out.host = std::string(rest.substr(0, colon));
    out.port = std::string(after);
  } else {
    out.host = std::string(rest);
  }
  if (!plain_name(out.host))
    throw base::errorf("relay {}: the host may hold only letters, digits, '.', '_' and '-'", base::printable_text(*relay));
  return out;
}

// Keeps the first label, lowered and filtered: "Build-Box.example.org" gives "build-box", and
// ".hidden" has an empty first label and gives "host". With no dot or slash left, the result is a
// single path component.
std::string machine_name(std::string_view host_name) {
  auto first = host_name.substr(0, host_name.find('.'));
  std::string out;
  for (char c : base::ascii_lower(first)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') out += c;
  }
  return out.empty() ? "host" : out;
}

std::string ssh_config_block(std::string_view machine, std::string_view endpoint_id, const std::optional<Relay>& relay,
                             std::string_view program) {
  const std::string dir = fmt::format("~/.ssh/ferrowlight/{}", machine);
  // The endpoint id stands as HostName, so ssh looks up known_hosts under it.
  std::string s = fmt::format("Host {}.ferrowlight\n  HostName {}\n  User cc\n", machine, endpoint_id);
  if (relay) {
    s += fmt::format("  ProxyJump cc@{}.relay.ferrowlight\n", machine);
    s += fmt::format("  CertificateFile {0}/cert.pub\n  UserKnownHostsFile {0}/known_hosts\n  RequestTTY yes\n", dir);
    // Starts a second Host section, the one ProxyJump names above. The options that follow belong
    // to the relay, so the order of these appends matters.
    s += fmt::format("Host {}.relay.ferrowlight\n  HostName {}\n  Port {}\n  User cc\n", machine, relay->host,
                     relay->port.value_or("22"));
    s += fmt::format("  CertificateFile {0}/cert.pub\n  UserKnownHostsFile {0}/known_hosts\n", dir);
  } else {
    // The program that wrote the stanza is the one installed here.
    s += fmt::format("  # no relay: the local `{}` binary dials the daemon over {}\n", program, p2p::transport_name);
    // ssh replaces %h with HostName, which hands the endpoint id to the program.
    s += fmt::format("  ProxyCommand {} ssh-proxy %h\n", program);
    s += fmt::format("  CertificateFile {0}/cert.pub\n  UserKnownHostsFile {0}/known_hosts\n  RequestTTY yes\n", dir);
  }
  return s;
}

ScpEnroll scp_enroll_command(std::string_view ticket, const std::optional<std::string>& relay,
                             std::string_view host_name) {
  ferrowlight_proto::ConnectTicket parsed;
  try {
    parsed = ferrowlight_proto::parse_ticket(ticket);
  } catch (const base::Error& e) {
    throw base::errorf("parsing ticket: {}", e.one_line());
  }
  // The relay finds the daemon by id; addresses would only leak the network.
  parsed.address.relay_urls.clear();
  parsed.address.direct_addresses.clear();
  const std::string bare = ferrowlight_proto::ticket_to_string(parsed);
  auto r = parse_relay(relay);
  // Checked after the ticket, so a bad ticket is reported first when both are wrong.
  if (!r) throw base::Error("the scp flow needs a relay");
  ScpEnroll out;
  out.machine = machine_name(strip_controls(host_name));
  // The ticket travels as the remote path. Only the parent directory is made, because scp -r into
  // an existing directory would nest the copy one level deeper.
  out.command = fmt::format("mkdir -p ~/.ssh/ferrowlight && scp -r {}enroll@{}:{} ~/.ssh/ferrowlight/{}",
                            r->port ? fmt::format("-P {} ", *r->port) : std::string(), r->host, bare, out.machine);
  out.expires = parsed.expires;
  return out;
}

std::string enrollment_script(const ferrowlight_proto::IssuedCert& cert, bool json) {
  const std::string_view role = access_name(cert.role);
  if (json) {
    nlohmann::json j;  // std::map keys: lexical order
    j["certificate"] = cert.certificate;
    j["endpoint_id"] = cert.endpoint_id;
    j["expires_unix"] = cert.expires_unix;
    j["hostname"] = cert.hostname;
    j["key_id"] = cert.key_id;
    j["known_hosts"] = cert.known_hosts;
    j["role"] = role;
    j["serial"] = cert.serial;
    j["ssh_config"] = cert.ssh_config;
    return j.dump(2) + "\n";
  }
  // The host lands in a '#' line; a newline inside it would end the comment and let the shell run
  // the rest.
  const std::string host = strip_controls(cert.hostname);
  const std::string m = machine_name(host);
  std::string s;
  s += fmt::format("# ferrowlight SSH enrollment for {} ({}) \u2014 {}, serial {}, expires {}\n", strip_controls(cert.key_id),
                   host, role, cert.serial, cert.expires_unix);
  s += "# On the client machine, paste this into a shell:\n";
  s += fmt::format("mkdir -p ~/.ssh/ferrowlight/{0} && chmod 700 ~/.ssh/ferrowlight ~/.ssh/ferrowlight/{0}\n", m);
  // The quoted 'EOF' keeps the shell from expanding the body. Trimming and adding one newline puts
  // the terminator on its own line.
  s += fmt::format("cat > ~/.ssh/ferrowlight/{}/cert.pub <<'EOF'\n{}\nEOF\n", m, base::trim_white_space(cert.certificate));
  s += fmt::format("cat > ~/.ssh/ferrowlight/{}/known_hosts <<'EOF'\n{}\nEOF\n", m, base::trim_white_space(cert.known_hosts));
  // No newline before EOF here: ssh_config must end with its own, as ssh_config_block's text does.
  s += fmt::format("cat > ~/.ssh/ferrowlight/{}/config <<'EOF'\n{}EOF\n", m, cert.ssh_config);
  // -s, not -f: an empty config must get the Include line too (sed inserts
  // nothing into an empty file).
  s += fmt::format("[ -s ~/.ssh/config ] || echo '{0}' > ~/.ssh/config\n", include_line);
  // -F takes the '*' and dots of the Include line literally, and a match makes a second run change
  // nothing. A suffix attached to -i is accepted by both GNU and BSD sed.
  s += fmt::format("grep -qF '{0}' ~/.ssh/config || sed -i.bak '1i\\\n{0}' ~/.ssh/config\n", include_line);
  s += fmt::format("# then: ssh {}.ferrowlight   (iTerm2: use it as the profile command)\n", m);
  s += "# (the relay's host key is not included here: accept it on first connection, or add it to that known_hosts)\n";
  return s;
}

}  // namespace zezozuzizovu::ssh
