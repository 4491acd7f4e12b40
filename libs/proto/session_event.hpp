#pragma once
// What changed about a session, as events tell it.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/indirect.hpp"
#include "proto/fwd.hpp"

namespace ferrowlight_proto {

namespace session_event {
struct Created {
  FERROWLIGHT_DECLARED_MEMBERS(Created);
  Created(SessionInfo info);
  base::Indirect<SessionInfo> info;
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

// A class rather than an alias, so that a header that only names it can
// declare it.
struct SessionEvent
    : std::variant<session_event::Created, session_event::Resized, session_event::TitleChanged,
                   session_event::CwdChanged, session_event::ControllerChanged, session_event::Bell,
                   session_event::Exited, session_event::Removed> {
  using variant::variant;
};

}  // namespace ferrowlight_proto
