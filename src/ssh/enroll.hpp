#pragma once
// The texts that enrol a client machine: its machine name, the ssh_config
// stanza, the paste-into-a-shell script (or JSON), and the scp command of
// the relay flow.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/fwd.hpp"

namespace zezozuzizovu::ssh {

// The relay the stanzas jump through unless told otherwise.
inline constexpr const char* default_relay = "ssh-relay.example.net:2222";
inline constexpr std::string_view include_line = "Include ~/.ssh/ferrowlight/*/config";

// [user@]host[:port]; the user part is dropped.
struct Relay {
  std::string host;
  std::optional<std::string> port;
};
// Nullopt for no relay (absent, empty or "none"). Throws when the relay's
// user or host holds anything but letters, digits, '.', '_' and '-': the
// host goes unquoted into a command line the client runs.
std::optional<Relay> parse_relay(const std::optional<std::string>& relay);

std::string machine_name(std::string_view host_name);
// `program` is the one the stanza without relay runs as its ProxyCommand.
std::string ssh_config_block(std::string_view machine, std::string_view endpoint_id, const std::optional<Relay>& relay,
                             std::string_view program);

struct ScpEnroll {
  std::string command;
  std::string machine;
  uint64_t expires = 0;
};
ScpEnroll scp_enroll_command(std::string_view ticket, const std::optional<std::string>& relay,
                             std::string_view host_name);

// The script, or with `json` the JSON object, for an issued certificate.
std::string enrollment_script(const ferrowlight_proto::IssuedCert& cert, bool json);

}  // namespace zezozuzizovu::ssh
