// The scrollback: lines packed one after another into large blocks. A row
// that scrolls off is packed straight into place, with no allocation of its
// own; the oldest line goes by a step of the index, and a block is reused
// once its last line has gone.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "vt/cell.hpp"

namespace vt::detail {

class History {
 public:
  History() = default;
  History(History&&) noexcept = default;
  History& operator=(History&&) noexcept = default;

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  LineView operator[](size_t i) const { return LineView::at(index_[(head_ + i) & (index_cap_ - 1)]); }
  LineView front() const { return (*this)[0]; }
  LineView back() const { return (*this)[count_ - 1]; }
  // What the lines take: their packed bytes and their index entries. Lines
  // lie in order, so this is what the blocks hold from the oldest line on,
  // found without reading the line.
  uint64_t bytes() const {
    if (count_ == 0) return 0;
    return used_ - static_cast<size_t>(index_[head_] - blocks_.front().data.get()) + count_ * entry;
  }

  // Space for one more line of at most `bound` bytes at the end, kept by
  // commit() with the line's packed size. Throws std::bad_alloc.
  uint8_t* reserve(size_t bound);
  void commit(size_t size);
  // Room in the index for `n` lines in all, which take about `bytes`: the
  // blocks are then sized for them from the start.
  void reserve_lines(size_t n, size_t bytes = 0);

  void push_row(const Row& row) { commit(pack_row(row, reserve(pack_bound(row.cells.size())))); }
  void push_line(const LineView& line) {
    size_t n = line.packed_size();
    pack_line(line, reserve(n));
    commit(n);
  }
  void pop_front();
  void pop_back();
  void clear();

 private:
  // Block memory comes from a small pool the process shares (see
  // history.cpp) and goes back to it.
  struct GiveBack {
    size_t size;
    void operator()(uint8_t* p) const;
  };
  struct Block {
    std::unique_ptr<uint8_t[], GiveBack> data{nullptr, GiveBack{0}};
    size_t cap = 0, used = 0, lines = 0;
  };
  void grow_index(size_t n);
  void prefetch_ahead();
  static constexpr size_t entry = sizeof(const uint8_t*);

  std::deque<Block> blocks_;  // in line order; every one but the last holds a line
  size_t expected_ = 0;       // bytes announced by reserve_lines()
  // A ring of the lines, a power of two long; left uninitialised beyond them.
  std::unique_ptr<const uint8_t*[]> index_;
  size_t index_cap_ = 0;
  size_t head_ = 0, count_ = 0;
  uint64_t used_ = 0;  // the blocks' used bytes, together
  // How far into the last block the next lines' place has been asked into
  // the cache (see prefetch_ahead).
  size_t ahead_ = 0;
};

}  // namespace vt::detail
