/*
 * Describes one session as a plain value that replies, events and stream messages share; its
 * optional fields keep "not set" apart from zero or empty text, as with exited.
 */
#pragma once
// A session as the protocol describes it.
#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace ferrowlight_proto
