#pragma once
// The prompts an attached terminal puts in front of its user (join requests
// waiting for approval, a GitHub login code) and where the session's output
// goes while they are shown.
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "proto/fwd.hpp"
#include "screen/overlay.hpp"
#include "screen/modes.hpp"

namespace zezozuzizovu {

// One pending join request.
struct JoinPrompt {
  uint64_t request_id = 0;
  uint64_t requester_id = 0;
  std::string requester_name;
  uint64_t target_id = 0;
  std::string target_name;
  // Carried along, not shown.
  uint16_t kind = 0;
  uint64_t requested_unix_ms = 0;

  static JoinPrompt from(const ferrowlight_proto::ApprovalInfo& approval);
  bool operator==(const JoinPrompt&) const = default;
};

struct ModalState {
  std::deque<JoinPrompt> joins;  // oldest first, one per request id
  std::optional<std::string> github;
  // This client's own notice (the size it asked for was refused), shown
  // until the session's size or the terminal's changes.
  std::optional<std::string> notice;
};

// Applies one pushed event; false when the shown content certainly did not
// change. Events other than approvals and GitHub logins change nothing. The
// form for a client's replies is in screen/modal_reply.hpp.
bool update_modal_state(ModalState& state, const ferrowlight_proto::ViewerMessage& event);

std::optional<ModalContent> modal_content(const ModalState& state);

// Where one attached terminal's session output goes. The owner starts an
// overlay (route Overlay with a clone of its sender) when modal_content
// turns up something, sends Modal when the content changes, and when it is
// gone reads overlay_modes, drops the handle and sets RepaintPending with
// those modes.
struct RouteDirect {};
struct RouteOverlay {
  OverlaySender sender;
};
// The overlay has ended; the next snapshot repaints everything, from the
// modes the overlay left the real terminal in.
struct RouteRepaintPending {
  std::optional<TerminalModes> modes;
};
using OverlayRoute = std::variant<RouteDirect, RouteOverlay, RouteRepaintPending>;

// Bytes to write to the real terminal now, if any.
std::optional<std::vector<uint8_t>> repaint_under_modal(OverlayRoute& route,
                                                        const SharedBytes& snapshot,
                                                        std::span<const uint8_t> trailing,
                                                        const SnapshotKind& kind = {});

// The chunk back when it must be written straight to the real terminal.
std::optional<std::vector<uint8_t>> overlay_output(OverlayRoute& route, std::vector<uint8_t> chunk);

}  // namespace zezozuzizovu
