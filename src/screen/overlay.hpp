#pragma once
// The modal overlay: while a prompt waits for the user of an attached
// terminal, a thread of its own keeps a mirror of the session's screen,
// repaints the real terminal from it and draws the prompt box on top.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "screen/modes.hpp"

namespace zezozuzizovu {

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

// What the box shows, and its colours as SGR parameters ("0;30;43").
struct ModalContent {
  std::vector<std::string> lines;
  std::string sgr;

  bool operator==(const ModalContent&) const = default;
};

struct OverlaySnapshot {
  SharedBytes bytes;
  SnapshotKind kind = {};
};
struct OverlayOutput {
  std::vector<uint8_t> bytes;
};
struct OverlayResize {
  uint16_t cols = 0;
  uint16_t rows = 0;
};
struct OverlayModal {
  ModalContent content;
};
using OverlayMessage = std::variant<OverlaySnapshot, OverlayOutput, OverlayResize, OverlayModal>;

// Takes one painted buffer; false when the output is no longer wanted.
using OverlaySink = std::function<bool(std::vector<uint8_t>)>;

namespace overlay_detail {
struct Channel;
}

// A sending end of an overlay's channel. The overlay ends when every sender
// is gone.
class OverlaySender {
 public:
  OverlaySender() = default;
  explicit OverlaySender(std::shared_ptr<overlay_detail::Channel> channel);
  OverlaySender(const OverlaySender& other);
  OverlaySender& operator=(const OverlaySender& other);
  OverlaySender(OverlaySender&& other) noexcept = default;
  OverlaySender& operator=(OverlaySender&& other) noexcept;
  ~OverlaySender();

  // False when the overlay thread has ended (or this sender is empty);
  // `message` is moved from only when it was accepted.
  bool send(OverlayMessage&& message) const;
  bool empty() const { return !channel_; }
  void reset();

 private:
  std::shared_ptr<overlay_detail::Channel> channel_;
};

struct ModesSlot {
  std::mutex mutex;
  std::optional<TerminalModes> modes;
};

// What the owner keeps of a running overlay.
struct OverlayHandle {
  OverlaySender sender;
  // The real terminal's modes as the overlay found them, once known.
  std::shared_ptr<ModesSlot> modes;
};

// Starts the detached thread "modal-overlay", which calls `sink` from that
// thread. It paints nothing until it has been sent a snapshot, and nothing
// once the last sender is gone: dropping that one waits for a call of
// `sink` in progress, so `sink` must not drop a sender itself. Throws
// "spawning the overlay thread" when no thread can be started.
OverlayHandle spawn_overlay_thread(OverlaySink sink, std::string title, ModalContent content);

// Sends go nowhere once the overlay has ended; that is not an error.
void overlay_resize(const std::optional<OverlayHandle>& handle, uint16_t cols, uint16_t rows);

std::optional<TerminalModes> overlay_modes(const OverlayHandle& handle);

// Appends the framed, centred box for a `cols` x `rows` terminal. Control
// characters in the title and the lines are replaced before they are
// painted: they come from other sessions and must not reach the terminal.
void paint_modal_box(uint16_t cols, uint16_t rows, std::string_view title,
                     const std::vector<std::string>& lines, std::string_view sgr,
                     std::vector<uint8_t>& out);

// The lines as the box shows them when it is `width` characters wide
// (characters are code points), before the row limit.
std::vector<std::u32string> wrap_modal_lines(const std::vector<std::string>& lines, size_t width);

// Code points of `text` with every control character and every byte that is
// not UTF-8 turned into U+FFFD.
std::u32string sanitize_box_text(std::string_view text);

}  // namespace zezozuzizovu
