/*
 * Keeps the prompts an attached terminal has to show, and decides where session output goes while
 * they are up. Pushed events and replies go through one shared handler that edits the ModalState
 * and tells whether a redraw may be needed; modal_content then picks the one prompt to show. The
 * second half works on the OverlayRoute: output and snapshots go to the overlay thread while it
 * runs, and back to the real terminal once it has ended.
 */
#include "screen/modal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/log_targets.hpp"
#include "proto/approval_info.hpp"
#include "proto/viewer_message.hpp"
#include "screen/modal_reply.hpp"
#include "screen/paint.hpp"

namespace zezozuzizovu {

namespace {

// A session's title in the join prompt: one short line at most. The title is
// the session's own to set, so it may not crowd out who asks, which session
// and the question.
constexpr size_t title_chars = 24;

// Counts characters in `n` and bytes in `i`, so the cut never splits a valid UTF-8 sequence. The
// check comes when a further character starts: 24 characters are returned whole, 25 give the first
// 24 and an ellipsis.
std::string short_title(std::string_view title) {
  size_t i = 0;
  for (size_t n = 0; i < title.size(); ++n) {
    if (n == title_chars) return std::string(title.substr(0, i)) + "…";
    const auto next = base::utf8_next(title, i);
    // An invalid byte counts as one character, so the loop always moves forward.
    i += next ? next->second : 1;
  }
  return std::string(title);
}

bool queued(const ModalState& state, uint64_t request_id) {
  return std::any_of(state.joins.begin(), state.joins.end(),
                     [&](const JoinPrompt& p) { return p.request_id == request_id; });
}

// A request id that is already queued keeps its first prompt and its place; the new copy is
// dropped and reported as no change.
bool append_join(ModalState& state, const JoinPrompt& prompt) {
  if (queued(state, prompt.request_id)) return false;
  state.joins.push_back(prompt);
  return true;
}

bool remove_join(ModalState& state, uint64_t request_id) {
  auto before = state.joins.size();
  std::erase_if(state.joins, [&](const JoinPrompt& p) { return p.request_id == request_id; });
  return state.joins.size() != before;
}

}  // namespace

// The prompt holds its own strings, so it can stay queued after the event is gone.
JoinPrompt JoinPrompt::from(const ferrowlight_proto::ApprovalInfo& a) {
  JoinPrompt p;
  p.request_id = a.id;
  p.requester_id = a.requester;
  p.requester_name = a.requester_title;
  p.target_id = a.target;
  p.target_name = a.target_title;
  p.kind = a.approval_kind;
  p.requested_unix_ms = a.requested_unix_ms;
  return p;
}

namespace {

namespace vm = ferrowlight_proto::viewer_message;

// A template because replies and viewer messages are different variants that share these event
// types. The branch is chosen at compile time for each alternative.
template <class Event>
bool apply_event(ModalState& state, const Event& event) {
  return std::visit(
      [&](const auto& e) -> bool {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, vm::ApprovalRequested>) {
          return append_join(state, JoinPrompt::from(*e.approval));
        } else if constexpr (std::is_same_v<E, vm::ApprovalResolved>) {
          return remove_join(state, e.request_id);
        } else if constexpr (std::is_same_v<E, vm::Approvals>) {
          // The list is the whole pending set: a request resolved while our
          // events lagged is gone from it and must not stay on screen.
          auto listed = [&](uint64_t id) {
            return std::any_of(e.approvals.begin(), e.approvals.end(),
                               [&](const auto& a) { return a.id == id; });
          };
          // Requests still listed keep their place in the queue, and new ones go to the end. A
          // queue of 4, 5, 6 with a list of 6, 5, 7 becomes 5, 6, 7.
          auto before = state.joins.size();
          std::erase_if(state.joins, [&](const JoinPrompt& p) { return !listed(p.request_id); });
          bool changed = state.joins.size() != before;
          // `|=` does not short-circuit, so each listed request is appended even when `changed` is
          // already true.
          for (const auto& a : e.approvals) changed |= append_join(state, JoinPrompt::from(a));
          return changed;
        } else if constexpr (std::is_same_v<E, vm::GithubLoginRequested>) {
          // The asking session is named, so the user can tell who wants the
          // login; a daemon that does not say gets the general line.
          state.github = e.session.empty()
                             ? fmt::format("A session needs GitHub: open {} and enter {}", e.verification_uri,
                                           e.user_code)
                             : fmt::format("Session {} needs GitHub: open {} and enter {}", e.session,
                                           e.verification_uri, e.user_code);
          // Reported as a change even if the line is the same as before, which costs at most a
          // needless redraw.
          return true;
        } else if constexpr (std::is_same_v<E, vm::GithubLoginResolved>) {
          // Clears the line and reports a change only if there was one to clear.
          return std::exchange(state.github, std::nullopt).has_value();
        } else {
          return false;
        }
      },
      event);
}

}  // namespace

bool update_modal_state(ModalState& state, const ferrowlight_proto::Reply& event) {
  return apply_event(state, event);
}

bool update_modal_state(ModalState& state, const ferrowlight_proto::ViewerMessage& event) {
  return apply_event(state, event);
}

// Join requests come before the GitHub line, and that comes before the notice. Whatever is held
// back stays in the state and shows once the prompts ahead of it are gone.
std::optional<ModalContent> modal_content(const ModalState& state) {
  if (!state.joins.empty()) {
    const JoinPrompt& p = state.joins.front();
    std::string choice = "Allow?  y = yes   n = no";
    // The front request is on screen, so it is not counted: three in the queue read "2 more
    // waiting".
    if (state.joins.size() > 1) {
      choice += fmt::format("   ({} more waiting)", state.joins.size() - 1);
    }
    return ModalContent{{fmt::format("Session {} ({}) wants to join session {} ({})'s sandbox.",
                                     p.requester_id, short_title(p.requester_name), p.target_id,
                                     short_title(p.target_name)),
                         "", std::move(choice)},
                        "0;30;43"};
  }
  if (state.github) return ModalContent{{*state.github}, "0;30;46"};
  if (state.notice) return ModalContent{{*state.notice}, "0;30;46"};
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> repaint_under_modal(OverlayRoute& route,
                                                        const SharedBytes& snapshot,
                                                        std::span<const uint8_t> trailing,
                                                        const SnapshotKind& kind) {
  // The result of the send is ignored: if the overlay has ended, the route is left alone and the
  // next output chunk finds out.
  if (auto* overlay = std::get_if<RouteOverlay>(&route)) {
    (void)overlay->sender.send(OverlayMessage{OverlaySnapshot{snapshot, kind}});
    return std::nullopt;
  }
  auto* pending = std::get_if<RouteRepaintPending>(&route);
  // On the direct route the terminal already follows the session, so the snapshot is dropped.
  if (!pending) return std::nullopt;
  // The repaint starts from a reset terminal: the modes the overlay left
  // behind need no undoing.
  route = RouteDirect{};
  // The route was changed before painting, so a snapshot that cannot be painted still leaves
  // output going direct. `pending` pointed into the old route and must not be used from here on.
  try {
    // A null snapshot is passed on as an empty span.
    std::span<const uint8_t> bytes;
    if (snapshot) bytes = *snapshot;
    return snapshot_repaint(bytes, kind, trailing);
  } catch (const base::Error& e) {
    base::log::warn(log_target::modal, "cannot paint the snapshot: {}", e.one_line());
    return std::nullopt;
  }
}

std::optional<std::vector<uint8_t>> overlay_output(OverlayRoute& route,
                                                   std::vector<uint8_t> chunk) {
  auto* overlay = std::get_if<RouteOverlay>(&route);
  if (!overlay) return chunk;
  // Kept in a named variable so that the bytes can be taken back if the send fails.
  OverlayMessage message = OverlayOutput{std::move(chunk)};
  // This relies on send leaving the message intact when it returns false; otherwise the chunk
  // would be lost below.
  if (overlay->sender.send(std::move(message))) return std::nullopt;
  // The overlay thread has ended: nothing may be lost, so write it here.
  route = RouteDirect{};
  return std::move(std::get<OverlayOutput>(message).bytes);
}

}  // namespace zezozuzizovu
