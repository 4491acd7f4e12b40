#pragma once
// The records nested in protocol messages, as held in memory:
// sessions, session events, the daemon, session options, approvals and
// issued SSH certificates.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/access_level.hpp"

namespace ferrowlight_proto {

struct SessionInfo {
  uint64_t id = 0;
  std::string title;
  std::string command;
  std::optional<std::string> cwd;
  uint16_t cols = 0;
  uint16_t rows = 0;
  uint64_t created_unix_ms = 0;
  std::optional<uint64_t> controller;
  std::optional<std::string> controller_name;
  std::optional<int32_t> exited;
  std::optional<uint64_t> sandbox;
  std::optional<std::string> profile;

  bool operator==(const SessionInfo&) const = default;
};

namespace session_event {
struct Created {
  SessionInfo info;
  bool operator==(const Created&) const = default;
};
struct Resized {
  uint16_t cols = 0;
  uint16_t rows = 0;
  bool operator==(const Resized&) const = default;
};
struct TitleChanged {
  std::string title;
  bool operator==(const TitleChanged&) const = default;
};
struct CwdChanged {
  std::optional<std::string> cwd;
  bool operator==(const CwdChanged&) const = default;
};
struct ControllerChanged {
  std::optional<uint64_t> controller;
  std::optional<std::string> controller_name;
  bool operator==(const ControllerChanged&) const = default;
};
struct Bell {
  bool operator==(const Bell&) const = default;
};
struct Exited {
  std::optional<int32_t> status;
  bool operator==(const Exited&) const = default;
};
struct Removed {
  bool operator==(const Removed&) const = default;
};
}  // namespace session_event

using SessionEvent = std::variant<session_event::Created, session_event::Resized, session_event::TitleChanged,
                                  session_event::CwdChanged, session_event::ControllerChanged,
                                  session_event::Bell, session_event::Exited, session_event::Removed>;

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

struct ApprovalInfo {
  uint64_t id = 0;
  uint64_t requester = 0;
  std::string requester_title;
  uint64_t target = 0;
  std::string target_title;
  uint64_t requested_unix_ms = 0;
  uint16_t approval_kind = 0;  // a join into another session's sandbox
  bool operator==(const ApprovalInfo&) const = default;
};

struct IssuedCert {
  uint64_t serial = 0;
  AccessLevel role = AccessLevel::ReadWrite;
  uint64_t expires_unix = 0;
  std::string endpoint_id;
  std::string hostname;
  std::string key_id;
  std::string certificate;
  std::string known_hosts;
  std::string ssh_config;
  bool operator==(const IssuedCert&) const = default;
};

// The one TCP destination a pipe may reach.
inline constexpr std::string_view pipe_host = "chatgpt.com";
bool is_pipe_destination(std::string_view host, uint16_t port);

}  // namespace ferrowlight_proto
