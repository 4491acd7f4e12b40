#include "screen/overlay.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/log_targets.hpp"
#include "screen/paint.hpp"
#include "vt/vt.hpp"

namespace zezozuzizovu {

namespace overlay_detail {

// One receiver, any number of senders. Unbounded: the thread drains it at
// every wake-up, and dropping session output would corrupt the mirror.
struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<OverlayMessage> queue;
  size_t senders = 0;
  bool receiver_gone = false;
  // Held while a paint is handed to the sink, apart from `mutex` so a slow
  // sink never holds up a sender.
  std::mutex handing;
};

}  // namespace overlay_detail

using overlay_detail::Channel;

namespace {

constexpr auto burst_window = std::chrono::milliseconds(25);

enum class Received { Message, Timeout, Closed };

class Receiver {
 public:
  explicit Receiver(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_gone = true;
    channel_->queue.clear();
  }

  // Without a deadline waits for as long as a sender exists.
  Received recv(OverlayMessage& out,
                std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(channel_->mutex);
    auto woken = [&] { return channel_->senders == 0 || !channel_->queue.empty(); };
    if (deadline) {
      if (!channel_->ready.wait_until(lock, *deadline, woken)) return Received::Timeout;
    } else {
      channel_->ready.wait(lock, woken);
    }
    // With every sender gone nobody wants what is still queued.
    if (channel_->senders == 0) return Received::Closed;
    out = std::move(channel_->queue.front());
    channel_->queue.pop_front();
    return Received::Message;
  }

  // Calls `deliver` only while a sender exists, and holds the last one's
  // going until it has returned: once the owner has dropped the overlay
  // and paints the terminal itself, no paint of ours lands after its own.
  bool hand_over(const std::function<bool()>& deliver) {
    std::lock_guard handing(channel_->handing);
    {
      std::lock_guard lock(channel_->mutex);
      if (channel_->senders == 0) return false;
    }
    return deliver();
  }

 private:
  std::shared_ptr<Channel> channel_;
};

void append_utf8(std::vector<uint8_t>& out, char32_t c) {
  char bytes[4];
  out.insert(out.end(), bytes, base::encode_utf8(c, bytes));
}

void append_utf8(std::vector<uint8_t>& out, std::u32string_view text) {
  for (char32_t c : text) append_utf8(out, c);
}

void append_repeated(std::vector<uint8_t>& out, char32_t c, size_t n) {
  for (size_t i = 0; i < n; ++i) append_utf8(out, c);
}

constexpr char32_t replacement_char = 0xFFFD;

// Characters that move nothing but show nothing either: a text made of them
// looks blank, or turns, joins or hides the text around it. In the box they
// count as controls, so what a session wrote can never pass for empty lines
// or for the box's own words.
bool invisible(char32_t c) {
  if (c != U' ' && base::is_white_space(c)) return true;
  struct Range {
    char32_t first, last;
  };
  // Unicode's format characters (Cf) and the letters and marks that draw as
  // blanks (Hangul fillers, the braille blank, the combining grapheme joiner).
  static constexpr Range ranges[] = {
      {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2}, {0x115F, 0x1160}, {0x17B4, 0x17B5},
      {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E}, {0x2060, 0x206F}, {0x2800, 0x2800},
      {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0000, 0xE0FFF},
  };
  for (const Range& r : ranges)
    if (c >= r.first && c <= r.last) return true;
  return false;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || invisible(c); }

struct OverlayState {
  std::optional<ScreenPainter> painter;
  vt::TerminalPtr mirror;
  ModalContent content;
  std::string title;
  bool full = true;
  std::shared_ptr<ModesSlot> modes;
};

void overlay_handle_message(OverlayState& st, OverlayMessage& message) {
  if (auto* snap = std::get_if<OverlaySnapshot>(&message)) {
    vt::TerminalPtr terminal;
    try {
      std::span<const uint8_t> bytes;
      if (snap->bytes) bytes = *snap->bytes;
      terminal = snapshot_terminal(bytes, snap->kind);
    } catch (const base::Error& e) {
      base::log::warn(log_target::overlay, "overlay: snapshot: {}", e.one_line());
      return;
    }
    {
      std::lock_guard lock(st.modes->mutex);
      if (!st.modes->modes) st.modes->modes = read_terminal_modes(terminal.get());
    }
    st.mirror = std::move(terminal);
    st.full = true;
  } else if (auto* output = std::get_if<OverlayOutput>(&message)) {
    if (st.mirror) {
      (void)vt::terminal_vt_write(st.mirror.get(), output->bytes.data(), output->bytes.size());
    }
  } else if (auto* resize = std::get_if<OverlayResize>(&message)) {
    if (st.mirror) {
      int rc = vt::terminal_resize(st.mirror.get(), resize->cols, resize->rows, 0, 0);
      if (rc != vt::SUCCESS) base::log::warn(log_target::overlay, "overlay: resize: {}", vt::result_text(rc));
    }
    st.full = true;
  } else if (auto* modal = std::get_if<OverlayModal>(&message)) {
    // A smaller box, or none, leaves cells behind that no change marks.
    auto width = [](const ModalContent& c) {
      size_t n = 0;
      for (const std::string& line : c.lines) n = std::max(n, sanitize_box_text(line).size());
      return std::clamp<size_t>(n, 24, 72);  // the box's own bounds
    };
    if (modal->content.lines.size() < st.content.lines.size() ||
        (!modal->content.lines.empty() && width(modal->content) < width(st.content)))
      st.full = true;
    st.content = std::move(modal->content);
  }
}

// The paint of one window, or none when it failed.
std::optional<std::vector<uint8_t>> overlay_paint(OverlayState& st) {
  std::vector<uint8_t> out;
  out.reserve(8192);
  if (st.full) out.push_back(0x18);
  append(out, "\x1b[?25l\x1b[0m");
  // A session bigger than this terminal is cut at its edges instead of
  // wrapping and scrolling it; the repaint after the mirror sets the
  // session's own autowrap again.
  if (st.content.lines.empty()) append(out, "\x1b[?7l");
  PaintedCursor cursor;
  try {
    cursor = paint_screen_ansi(*st.painter, st.mirror.get(), st.full, out);
  } catch (const base::Error& e) {
    base::log::warn(log_target::overlay, "overlay: paint: {}", e.message());
    return std::nullopt;
  }
  st.full = false;
  if (st.content.lines.empty()) {
    // No prompt: the session's screen alone (at its own size, the rest of
    // the terminal cleared by the whole paint), with its cursor.
    fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", cursor.row + 1, cursor.col + 1);
    if (cursor.visible) append(out, "\x1b[?25h");
    return out;
  }
  uint16_t cols = 0, rows = 0;
  if (vt::terminal_get(st.mirror.get(), vt::TERMINAL_DATA_COLS, &cols) != vt::SUCCESS) cols = 0;
  if (vt::terminal_get(st.mirror.get(), vt::TERMINAL_DATA_ROWS, &rows) != vt::SUCCESS) rows = 0;
  paint_modal_box(cols, rows, st.title, st.content.lines, st.content.sgr, out);
  return out;
}

void overlay_thread(Receiver& receiver, OverlayState& st, const OverlaySink& sink) {
  try {
    st.painter.emplace(new_render_state());
  } catch (const base::Error& e) {
    base::log::warn(log_target::overlay, "overlay: no painter: {}", e.message());
    return;
  }
  OverlayMessage message;
  for (;;) {
    if (receiver.recv(message, std::nullopt) != Received::Message) return;
    overlay_handle_message(st, message);
    // Collect the rest of the burst so that it costs one paint.
    const auto deadline = std::chrono::steady_clock::now() + burst_window;
    for (;;) {
      Received r = receiver.recv(message, deadline);
      if (r == Received::Closed) return;
      if (r == Received::Timeout) break;
      overlay_handle_message(st, message);
    }
    if (!st.mirror) continue;
    std::optional<std::vector<uint8_t>> paint = overlay_paint(st);
    if (!paint) continue;
    if (!receiver.hand_over([&] { return sink(std::move(*paint)); })) return;
  }
}

}  // namespace

// ---------------------------------------------------------------- sender

OverlaySender::OverlaySender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {
  if (channel_) {
    std::lock_guard lock(channel_->mutex);
    ++channel_->senders;
  }
}

OverlaySender::OverlaySender(const OverlaySender& other) : OverlaySender(other.channel_) {}

OverlaySender& OverlaySender::operator=(const OverlaySender& other) {
  if (this != &other) *this = OverlaySender(other);
  return *this;
}

OverlaySender& OverlaySender::operator=(OverlaySender&& other) noexcept {
  if (this != &other) {
    reset();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

OverlaySender::~OverlaySender() { reset(); }

void OverlaySender::reset() {
  if (!channel_) return;
  bool last = false;
  {
    std::lock_guard lock(channel_->mutex);
    last = --channel_->senders == 0;
    if (last) channel_->ready.notify_all();
  }
  // A paint being handed over lands before the owner goes on.
  if (last) {
    std::lock_guard handing(channel_->handing);
  }
  channel_.reset();
}

bool OverlaySender::send(OverlayMessage&& message) const {
  if (!channel_) return false;
  {
    std::lock_guard lock(channel_->mutex);
    if (channel_->receiver_gone) return false;
    channel_->queue.push_back(std::move(message));
  }
  channel_->ready.notify_one();
  return true;
}

// ---------------------------------------------------------------- thread

OverlayHandle spawn_overlay_thread(OverlaySink sink, std::string title, ModalContent content) {
  auto channel = std::make_shared<Channel>();
  auto modes = std::make_shared<ModesSlot>();
  OverlayHandle handle{OverlaySender(channel), modes};
  // The receiver exists before the thread does, so a send that races the
  // thread's start is queued, not refused.
  auto receiver = std::make_shared<Receiver>(std::move(channel));
  try {
    std::thread thread([receiver, sink = std::move(sink), title = std::move(title),
                        content = std::move(content), modes]() mutable {
      pthread_setname_np(pthread_self(), "modal-overlay");
      OverlayState st;
      st.title = std::move(title);
      st.content = std::move(content);
      st.modes = std::move(modes);
      overlay_thread(*receiver, st, sink);
      st.mirror.reset();
      st.painter.reset();
      receiver.reset();
    });
    thread.detach();
  } catch (const std::system_error& e) {
    throw base::os_error("spawning the overlay thread", e.code().value());
  }
  return handle;
}

void overlay_resize(const std::optional<OverlayHandle>& handle, uint16_t cols, uint16_t rows) {
  if (handle) (void)handle->sender.send(OverlayMessage{OverlayResize{cols, rows}});
}

std::optional<TerminalModes> overlay_modes(const OverlayHandle& handle) {
  if (!handle.modes) return std::nullopt;
  std::lock_guard lock(handle.modes->mutex);
  return handle.modes->modes;
}

// ---------------------------------------------------------------- the box

std::u32string sanitize_box_text(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // A byte that starts no valid character is one replacement.
    auto next = base::utf8_next(text, i);
    out.push_back(next && !is_control(next->first) ? next->first : replacement_char);
    i += next ? next->second : 1;
  }
  return out;
}

std::vector<std::u32string> wrap_modal_lines(const std::vector<std::string>& lines, size_t width) {
  std::vector<std::u32string> out;
  for (const std::string& raw : lines) {
    std::u32string line = sanitize_box_text(raw);
    if (line.size() <= width) {
      out.push_back(std::move(line));
      continue;
    }
    std::u32string current;
    size_t start = 0;
    while (start <= line.size()) {
      size_t end = line.find(U' ', start);
      if (end == std::u32string::npos) end = line.size();
      std::u32string word = line.substr(start, end - start);
      start = end + 1;
      if (word.empty()) continue;
      if (!current.empty() && current.size() + 1 + word.size() <= width) {
        current += U' ';
        current += word;
        continue;
      }
      if (!current.empty()) out.push_back(std::exchange(current, {}));
      while (word.size() > width) {
        out.push_back(word.substr(0, width));
        word.erase(0, width);
      }
      current = std::move(word);
    }
    if (!current.empty()) out.push_back(std::move(current));
  }
  return out;
}

void paint_modal_box(uint16_t cols, uint16_t rows, std::string_view title,
                     const std::vector<std::string>& lines, std::string_view sgr,
                     std::vector<uint8_t>& out) {
  if (cols < 8 || rows < 3) return;
  const size_t available = size_t{cols} - 6;
  size_t longest = 0;
  for (const std::string& line : lines) longest = std::max(longest, sanitize_box_text(line).size());
  const size_t width =
      std::max(std::min<size_t>(24, available), std::min({longest, available, size_t{72}}));

  std::vector<std::u32string> shown = wrap_modal_lines(lines, width);
  const size_t room = size_t{rows} - 2;
  if (shown.size() > room && !lines.empty()) {
    // What is cut is the start: the last line (the question and its keys)
    // stays whole, and a blank line goes before any words do.
    const size_t tail = std::min(wrap_modal_lines({lines.back()}, width).size(), room);
    std::vector<std::u32string> head(shown.begin(), shown.end() - static_cast<std::ptrdiff_t>(tail));
    std::vector<std::u32string> last(shown.end() - static_cast<std::ptrdiff_t>(tail), shown.end());
    std::erase_if(head, [&](const std::u32string& l) { return l.empty() && head.size() + tail > room; });
    if (head.size() + tail > room) head.resize(room - tail);
    shown = std::move(head);
    shown.insert(shown.end(), last.begin(), last.end());
  }
  const size_t n = shown.size();
  std::u32string head = sanitize_box_text(title);
  if (head.size() > width) head.resize(width);

  const size_t top = (rows - n - 2) / 2;
  const size_t left = (cols - width - 4) / 2;

  fmt::format_to(std::back_inserter(out), "\x1b[{}m", sgr);
  fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", top + 1, left + 1);
  append_utf8(out, U'┌');
  append_utf8(out, U'─');
  append_utf8(out, head);
  append_repeated(out, U'─', width + 1 - head.size());
  append_utf8(out, U'┐');
  for (size_t i = 0; i < n; ++i) {
    fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", top + 2 + i, left + 1);
    append_utf8(out, U'│');
    out.push_back(' ');
    append_utf8(out, shown[i]);
    append_repeated(out, U' ', width - shown[i].size());
    out.push_back(' ');
    append_utf8(out, U'│');
  }
  fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", top + n + 2, left + 1);
  append_utf8(out, U'└');
  append_repeated(out, U'─', width + 2);
  append_utf8(out, U'┘');
  append(out, "\x1b[0m");
}

}  // namespace zezozuzizovu
