#include "vt/history.hpp"

#include <new>

namespace vt::detail {

namespace {

// Big enough that the space a block leaves unused at its end (less than the
// bound of one row) is small beside it.
constexpr size_t kBlockSize = 256 * 1024;

}  // namespace

uint8_t* History::reserve(size_t bound) {
  if (!blocks_.empty() && blocks_.back().cap - blocks_.back().used >= bound)
    return blocks_.back().data.get() + blocks_.back().used;
  if (!blocks_.empty() && blocks_.back().lines == 0) {
    // The only block, with no line in it, but too small for this one.
    release(std::move(blocks_.back()));
    blocks_.pop_back();
  }
  Block b;
  size_t cap = std::max(kBlockSize, bound);
  if (spare_.cap >= cap) {
    b = std::move(spare_);
    spare_ = Block{};
  } else {
    b.data.reset(new uint8_t[cap]);
    b.cap = cap;
  }
  b.used = b.lines = 0;
  // The index grows before the block is taken, so that a failure leaves
  // everything as it was.
  if (count_ == index_.size()) grow_index(count_ + 1);
  blocks_.push_back(std::move(b));
  return blocks_.back().data.get();
}

void History::commit(size_t size) {
  if (count_ == index_.size()) grow_index(count_ + 1);
  Block& b = blocks_.back();
  index_[(head_ + count_) & (index_.size() - 1)] = b.data.get() + b.used;
  ++count_;
  b.used += size;
  ++b.lines;
  used_ += size;
}

void History::reserve_lines(size_t n) {
  if (n > index_.size()) grow_index(n);
}

void History::grow_index(size_t n) {
  size_t cap = std::max<size_t>(index_.size() * 2, 64);
  while (cap < n) cap *= 2;
  std::vector<const uint8_t*> next(cap);
  for (size_t i = 0; i < count_; ++i) next[i] = index_[(head_ + i) & (index_.size() - 1)];
  index_.swap(next);
  head_ = 0;
}

void History::pop_front() {
  head_ = (head_ + 1) & (index_.size() - 1);
  --count_;
  Block& b = blocks_.front();
  if (--b.lines == 0) {
    used_ -= b.used;
    if (blocks_.size() > 1) {
      release(std::move(b));
      blocks_.pop_front();
    } else {
      b.used = 0;
    }
  }
}

void History::pop_back() {
  if (blocks_.back().lines == 0) {
    // A reservation that was never committed.
    release(std::move(blocks_.back()));
    blocks_.pop_back();
  }
  const uint8_t* line = index_[(head_ + count_ - 1) & (index_.size() - 1)];
  --count_;
  Block& b = blocks_.back();
  size_t at = static_cast<size_t>(line - b.data.get());
  used_ -= b.used - at;
  b.used = at;
  if (--b.lines == 0 && blocks_.size() > 1) {
    // Nothing is left in it: b.used is now 0.
    release(std::move(b));
    blocks_.pop_back();
  }
}

void History::clear() {
  while (blocks_.size() > 1) {
    release(std::move(blocks_.back()));
    blocks_.pop_back();
  }
  if (!blocks_.empty()) blocks_.front().used = blocks_.front().lines = 0;
  head_ = count_ = 0;
  used_ = 0;
}

void History::release(Block&& b) {
  // One block of the usual size is kept back: a full history gives one up
  // and needs one about as often.
  if (b.cap == kBlockSize && spare_.cap != kBlockSize) spare_ = std::move(b);
}

}  // namespace vt::detail
