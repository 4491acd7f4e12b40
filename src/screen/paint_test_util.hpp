/*
 * Feeds program output to an emulator terminal and turns the resulting state into bytes a test can
 * compare or replay. make_terminal builds the terminal, snapshot_of serialises it, and
 * snapshot_after chains the two. Emulator errors are recorded as test failures while the helpers
 * still return a value.
 */
#pragma once
// Terminals and snapshots for the painter, overlay and prompt tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vt/vt.hpp"

namespace zezozuzizovu::testing {

inline std::shared_ptr<const std::vector<uint8_t>> shared(std::vector<uint8_t> bytes) {
  return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

inline std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Polls `done` until it holds or `limit` has passed.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // Checked only after `done` has failed, so even a zero limit evaluates `done` at least once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline vt::TerminalPtr make_terminal(std::string_view output, uint16_t cols = 80,
                                     uint16_t rows = 24) {
  vt::Terminal* t = nullptr;
  // EXPECT rather than ASSERT, since gtest's fatal form needs a function returning void; hence the
  // null check before writing.
  EXPECT_EQ(vt::terminal_new(&t, cols, rows), vt::SUCCESS);
  vt::TerminalPtr terminal(t);
  if (terminal && !output.empty()) {
    EXPECT_EQ(vt::terminal_vt_write(terminal.get(), reinterpret_cast<const uint8_t*>(output.data()),
                                    output.size()),
              vt::SUCCESS);
  }
  return terminal;
}

inline std::vector<uint8_t> snapshot_of(const vt::Terminal* terminal) {
  std::vector<uint8_t> bytes;
  // Captures nothing: the vector arrives through `userdata`, and appending keeps chunks in order
  // if there are several calls.
  auto write = [](void* userdata, const uint8_t* data, size_t len) -> int {
    auto* out = static_cast<std::vector<uint8_t>*>(userdata);
    out->insert(out->end(), data, data + len);
    return 0;
  };
  EXPECT_EQ(vt::terminal_snapshot_write(terminal, write, &bytes), vt::SUCCESS);
  return bytes;
}

inline std::vector<uint8_t> snapshot_after(std::string_view output, uint16_t cols = 80,
                                           uint16_t rows = 24) {
  // The temporary terminal lives until the full expression ends, so the raw pointer stays valid
  // throughout snapshot_of.
  return snapshot_of(make_terminal(output, cols, rows).get());
}

inline std::string text(const std::vector<uint8_t>& bytes) {
  // Built from the iterator range, so embedded NUL bytes are kept.
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace zezozuzizovu::testing
