#pragma once
// The loop of one attachment: the session's stream painted on the user's
// terminal, keys and sizes sent back, the terminal handed to the daemon
// and taken back, and the modal boxes drawn over it.
#include <utility>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/attach.hpp"
#include "client/attach_io.hpp"
#include "proto/frame.hpp"
#include "proto/session_event.hpp"
#include "proto/stream.hpp"
#include "screen/modal.hpp"
#include "screen/overlay.hpp"
#include "screen/query_filter.hpp"

namespace zezozuzizovu::attach_detail {

class AttachedLoop {
 public:
  AttachedLoop(InlineAttach conns, uint64_t session_id, std::shared_ptr<Hub> hub, std::shared_ptr<PostBox> box,
               TerminalIo io, QueryFilter& filter, std::shared_ptr<StdinWatch> stdin_watch)
      : filter_(filter),
        conns_(std::move(conns)),
        session_id_(session_id),
        hub_(std::move(hub)),
        box_(std::move(box)),
        io_(io),
        stdin_(std::move(stdin_watch)),
        can_hand_(one_terminal(io)) {}

  asio::awaitable<AttachEnd> run();

 private:
  static AttachEnd ended(std::string reason) { return attach_end::Ended{std::move(reason)}; }
  asio::awaitable<void> leave();
  void stop_overlay();
  asio::awaitable<std::optional<AttachEnd>> handle(LoopEvent event);

  // Where the terminal is. Keys and output skip this process while the
  // daemon holds it; whatever has to draw on it takes it back first.
  enum class Term { relay, handing, handed, returning };
  bool ready_to_hand() const;
  asio::awaitable<bool> ask_terminal_back();
  asio::awaitable<void> take_terminal_back();
  asio::awaitable<std::optional<AttachEnd>> on_terminal_taken();
  asio::awaitable<std::optional<AttachEnd>> on_terminal_returned(proto::TerminalState state);
  asio::awaitable<std::optional<AttachEnd>> on_stdin(StdinRead read);
  asio::awaitable<std::optional<AttachEnd>> on_winch();
  asio::awaitable<std::optional<AttachEnd>> on_session(proto::FrameMessage& frame);
  asio::awaitable<void> hand_if_ready();
  bool size_differs() const;
  bool local_matches_session() const;
  std::optional<AttachEnd> on_session_event(const proto::SessionEvent& event);

  // The modal boxes (client/attach_modal.cpp).
  asio::awaitable<std::optional<AttachEnd>> answer_prompt(const std::vector<uint8_t>& data);
  asio::awaitable<std::optional<AttachEnd>> show_resize_refused(const std::string& reason);
  asio::awaitable<std::optional<AttachEnd>> on_event(std::optional<proto::FrameMessage>& frame);
  asio::awaitable<std::optional<AttachEnd>> update_overlay();

  QueryFilter& filter_;
  // A refresh was asked for the event being handled.
  bool refresh_asked_ = false;
  InlineAttach conns_;
  uint64_t session_id_;
  std::shared_ptr<Hub> hub_;
  std::shared_ptr<PostBox> box_;
  TerminalIo io_;
  std::shared_ptr<StdinWatch> stdin_;
  bool can_hand_ = false;
  Term term_ = Term::relay;
  bool hand_refused_ = false;
  bool want_terminal_ = false;
  uint64_t generation_ = 0;

  std::optional<std::pair<uint16_t, uint16_t>> session_size_;
  std::optional<std::pair<uint16_t, uint16_t>> local_size_;
  // The session's size when its last snapshot was painted.
  std::optional<std::pair<uint16_t, uint16_t>> painted_size_;
  std::optional<int32_t> exit_status_;
  std::optional<std::vector<uint8_t>> snapshot_;
  SnapshotKind snapshot_kind_;
  ModalState modal_;
  std::optional<uint64_t> front_request_;
  std::chrono::steady_clock::time_point prompt_since_{};
  std::optional<ModalContent> shown_;
  // The request whose box was last handed to the overlay: a key answers it only.
  std::optional<uint64_t> shown_request_;
  std::optional<OverlayHandle> overlay_;
  uint64_t overlay_id_ = 0;
  // Each run starts with a repaint pending, so its first snapshot is painted.
  OverlayRoute route_ = RouteRepaintPending{};
};

}  // namespace zezozuzizovu::attach_detail
