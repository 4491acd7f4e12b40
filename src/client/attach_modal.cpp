// The modal boxes of an attachment: join requests, GitHub-login notices
// and this client's own notices, drawn over the session by the overlay
// thread, and the keys that answer a request.
#include "client/attach_loop.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/identity.hpp"
#include "core/replies.hpp"
#include "proto/wire_stream.hpp"
#include "screen/modal_reply.hpp"
#include "core/log_targets.hpp"

namespace zezozuzizovu::attach_detail {

namespace si = proto::stream_input;

namespace {

// Keys typed this soon after a join request is shown do not answer it.
constexpr auto prompt_grace = std::chrono::milliseconds(500);
// The most of a daemon's text a notice box shows.
constexpr size_t max_notice_bytes = 512;

}  // namespace

// While a join request's box is up, keys answer it; none reaches the session.
asio::awaitable<std::optional<AttachEnd>> AttachedLoop::answer_prompt(const std::vector<uint8_t>& data) {
  // The detach key leaves whatever is shown.
  if (std::find(data.begin(), data.end(), proto::detach_key) != data.end()) co_return ended("detached");
  // Only a key typed on its own counts, and not while the box is new:
  // typing that was meant for the session must not grant a sandbox.
  const bool settled = std::chrono::steady_clock::now() - prompt_since_ >= prompt_grace;
  const bool shown = shown_request_ && *shown_request_ == modal_.joins.front().request_id;
  for (uint8_t b : data) {
    if (!settled || !shown || data.size() != 1) break;
    if (b == 'y' || b == 'Y' || b == 'n' || b == 'N') {
      if (conns_.event_connection) {
        try {
          const proto::Request approve = proto::request::Approve{b == 'y' || b == 'Y', *shown_request_};
          co_await send_request(*conns_.event_connection, approve);
        } catch (const base::Error& e) {
          base::log::debug(log_target::cli, "approve write failed: {}", e.one_line());
        }
      }
      break;
    }
  }
  co_return std::nullopt;
}

// The size this terminal asked for was refused: a one-line box says so
// until the session's size or the terminal's changes.
asio::awaitable<std::optional<AttachEnd>> AttachedLoop::show_resize_refused(const std::string& reason) {
  // The daemon's word, cut and cleaned as any text it sends for a box.
  const std::string why = base::printable_text(base::cut_utf8(reason, max_notice_bytes));
  modal_.notice = session_size_ ? fmt::format("The session keeps {}x{}: {}", session_size_->first,
                                              session_size_->second, why)
                                : fmt::format("The size was refused: {}", why);
  co_return co_await update_overlay();
}

asio::awaitable<std::optional<AttachEnd>> AttachedLoop::on_event(std::optional<proto::FrameMessage>& frame) {
  if (frame) {
    try {
      proto::Reply reply = decode_daemon_reply(*frame);
      update_modal_state(modal_, reply);
      // A new request in front starts its own grace period.
      std::optional<uint64_t> front;
      if (!modal_.joins.empty()) front = modal_.joins.front().request_id;
      if (front && front != front_request_) prompt_since_ = std::chrono::steady_clock::now();
      front_request_ = front;
    } catch (const base::Error& e) {
      base::log::debug(log_target::cli, "event connection: {}", e.one_line());
      frame.reset();
    }
  }
  if (!frame && conns_.event_connection) {
    boost::system::error_code ec;
    conns_.event_connection->socket().close(ec);
    conns_.event_connection.reset();
  }
  co_return co_await update_overlay();
}

// The prompt box follows the requests; drawing it needs the terminal.
asio::awaitable<std::optional<AttachEnd>> AttachedLoop::update_overlay() {
  std::optional<ModalContent> content = modal_content(modal_);
  // The session has another client's size: its screen is painted from a
  // mirror at that size, the rest of this terminal kept clear, as the
  // output written for the other size would not land right here.
  if (!content && size_differs()) content = ModalContent{};
  auto& session = *conns_.session_connection;
  if (content && term_ != Term::relay) {
    if (!co_await ask_terminal_back()) co_return AttachEnd(attach_end::Lost{});
    co_return std::nullopt;
  }
  shown_request_.reset();
  if (!modal_.joins.empty()) shown_request_ = modal_.joins.front().request_id;
  if (content && !overlay_) {
    overlay_ = spawn_overlay_thread(overlay_output_sink(box_, ++overlay_id_), std::string(program_name()), *content);
    shown_ = content;
    route_ = RouteOverlay{overlay_->sender};
    const proto::StreamInput refresh = si::Refresh{};
    if (!co_await send_input(session, refresh)) co_return AttachEnd(attach_end::Lost{});
  } else if (content && overlay_) {
    if (content != shown_) {
      shown_ = content;
      (void)overlay_->sender.send(OverlayModal{*content});
    }
  } else if (!content && overlay_) {
    auto modes = overlay_modes(*overlay_);
    overlay_.reset();
    shown_.reset();
    route_ = RouteRepaintPending{modes};
    // One fresh screen serves both: the size came back with this event.
    const proto::StreamInput refresh = si::Refresh{};
    if (!refresh_asked_ && !co_await send_input(session, refresh)) co_return AttachEnd(attach_end::Lost{});
  }
  co_return std::nullopt;
}

}  // namespace zezozuzizovu::attach_detail
