// Helpers shared by the vt tests.
#pragma once

#include <string>
#include <string_view>

#include "vt/vt.hpp"

namespace vt::test {

// Any failure comes back as a null handle, so the result code is lost. Sizes over the limits are
// clamped, not refused.
inline TerminalPtr make_terminal(uint16_t cols, uint16_t rows) {
  Terminal* t = nullptr;
  if (terminal_new(&t, cols, rows) != SUCCESS) return nullptr;
  return TerminalPtr(t);
}

inline int write(Terminal* t, std::string_view bytes) {
  return terminal_vt_write(t, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The formatted text (history first) with the given format and trim.
inline std::string format(const Terminal* t, FormatterFormat emit, bool trim, bool unwrap = false) {
  FormatterTerminalOptions o = formatter_terminal_options_default();
  o.emit = emit;
  o.trim = trim;
  o.unwrap = unwrap;
  Formatter* f = nullptr;
  if (formatter_terminal_new(&f, t, &o) != SUCCESS) return "<formatter failed>";
  // Owns the formatter from here on, so the early return below frees it too.
  FormatterPtr owner(f);
  uint8_t* buf = nullptr;
  size_t len = 0;
  if (formatter_format_alloc(f, &buf, &len) != SUCCESS) return "<format failed>";
  // Copied by length before the buffer is released.
  std::string out(reinterpret_cast<char*>(buf), len);
  vt_free_buffer(buf, len);
  return out;
}

inline std::string plain(const Terminal* t) { return format(t, FORMAT_PLAIN, true); }

// The last `n` lines of a text.
inline std::string last_lines(const std::string& text, size_t n) {
  // Walks back one newline at a time: "a\nb\nc" with n = 2 finds index 3, then 1, and returns
  // "b\nc". A final newline counts as starting an empty last line, and n = 0 returns the whole
  // text.
  size_t pos = text.size();
  size_t found = 0;
  while (pos > 0) {
    // Searching from pos - 1 skips the newline just found; the loop condition keeps it from
    // wrapping below zero.
    size_t nl = text.rfind('\n', pos - 1);
    if (nl == std::string::npos) return text;
    if (++found == n) return text.substr(nl + 1);
    pos = nl;
  }
  return text;
}

inline std::string snapshot(const Terminal* t) {
  std::string out;
  int rc = terminal_snapshot_write(
      t,
      [](void* user, const uint8_t* data, size_t len) {
        static_cast<std::string*>(user)->append(reinterpret_cast<const char*>(data), len);
        // Non-zero would abort the snapshot with CALLBACK_IO.
        return 0;
      },
      &out);
  // Pieces gathered before a failure are dropped.
  return rc == SUCCESS ? out : std::string();
}

// Through a decoder that copies the bytes, or one that borrows them.
inline int decode(const std::string& bytes, TerminalPtr& out, size_t limit = 0, bool borrow = false) {
  SnapshotDecoder* d = nullptr;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  // Borrowing works because the decoder is gone before the caller's `bytes` can be.
  int rc = borrow ? snapshot_decoder_borrow(&d, data, bytes.size(), limit)
                  : snapshot_decoder_new(&d, data, bytes.size(), limit);
  if (rc != SUCCESS) return rc;
  SnapshotDecoderPtr owner(d);
  Terminal* t = nullptr;
  rc = snapshot_decode_terminal(d, &t);
  // Replaces what `out` held even when decoding fails; the earlier return leaves it untouched.
  out.reset(t);
  return rc;
}

}  // namespace vt::test
