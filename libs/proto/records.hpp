#pragma once
// The records nested in protocol messages, as held in memory: the daemon,
// session options and issued SSH certificates. Sessions, their events and
// approvals have headers of their own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/fwd.hpp"

namespace ferrowlight_proto {

struct DaemonInfo {
  std::string version;
  std::string hostname;
  std::optional<std::vector<std::string>> profile_names;
  bool operator==(const DaemonInfo&) const = default;
};

struct SessionOptions {
  bool preserve = false;
  std::optional<std::string> agent_name;
  std::optional<std::string> profile;
  std::vector<std::string> github_profiles;
  bool operator==(const SessionOptions&) const = default;
};

struct IssuedCert {
  uint64_t serial = 0;
  AccessLevel role{};  // read-write
  uint64_t expires_unix = 0;
  std::string endpoint_id;
  std::string hostname;
  std::string key_id;
  std::string certificate;
  std::string known_hosts;
  std::string ssh_config;
  bool operator==(const IssuedCert&) const = default;
};

// The one TCP destination a pipe may reach: the web host of an outside AI
// service, on port 443.
inline constexpr std::string_view pipe_destination_host = "claude.ai";
inline constexpr uint16_t pipe_destination_port = 443;
// True only for that host, ASCII case ignored, on that port.
bool is_pipe_destination(std::string_view host, uint16_t port);

}  // namespace ferrowlight_proto
