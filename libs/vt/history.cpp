#include "vt/history.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <mutex>
#include <new>

namespace vt::detail {

namespace {

// Big enough that the space a block leaves unused at its end (less than the
// bound of one row) is small beside it. A history starts with a small block
// and doubles up to this, so that a short one stays small.
constexpr size_t block_size = 256 * 1024;
constexpr size_t first_block_size = 16 * 1024;

// Blocks given up, kept for the next history that needs one: a terminal
// decoded from a snapshot and freed again, over and over (a client painting
// snapshots), then writes into warm memory instead of mapping and zeroing
// fresh pages each time. Bounded; never destroyed, so that a history freed
// late in the process's exit still has somewhere to go.
class Pool {
 public:
  static Pool& get() {
    static Pool* pool = new Pool;
    return *pool;
  }
  uint8_t* take() {
    std::lock_guard lk(mu_);
    if (free_.empty()) return nullptr;
    uint8_t* p = free_.back();
    free_.pop_back();
    return p;
  }
  bool put(uint8_t* p) {
    std::lock_guard lk(mu_);
    if (free_.size() >= kept_count) return false;
    free_.push_back(p);
    return true;
  }

 private:
  static constexpr size_t kept_count = 16;
  Pool() { free_.reserve(kept_count); }
  std::mutex mu_;
  std::vector<uint8_t*> free_;
};

// Mapped whole and populated at once: touching fresh pages one at a time
// costs a fault each.
uint8_t* map_block(size_t size) {
  if (size == block_size)
    if (uint8_t* p = Pool::get().take()) return p;
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<uint8_t*>(p);
}

}  // namespace

void History::GiveBack::operator()(uint8_t* p) const {
  if (size != block_size || !Pool::get().put(p)) ::munmap(p, size);
}

uint8_t* History::reserve(size_t bound) {
  if (!blocks_.empty() && blocks_.back().cap - blocks_.back().used >= bound)
    return blocks_.back().data.get() + blocks_.back().used;
  size_t last = blocks_.empty() ? 0 : blocks_.back().cap;
  if (!blocks_.empty() && blocks_.back().lines == 0) {
    // The only block, with no line in it, but too small for this one.
    blocks_.pop_back();
  }
  // The index grows before the block is taken, so that a failure leaves
  // everything as it was.
  if (count_ == index_cap_) grow_index(count_ + 1);
  Block b;
  b.cap = std::max(std::clamp(std::max(2 * last, expected_), first_block_size, block_size), bound);
  b.data = std::unique_ptr<uint8_t[], GiveBack>(map_block(b.cap), GiveBack{b.cap});
  blocks_.push_back(std::move(b));
  ahead_ = 0;
  return blocks_.back().data.get();
}

void History::commit(size_t size) {
  if (count_ == index_cap_) grow_index(count_ + 1);
  Block& b = blocks_.back();
  index_[(head_ + count_) & (index_cap_ - 1)] = b.data.get() + b.used;
  ++count_;
  b.used += size;
  ++b.lines;
  used_ += size;
  prefetch_ahead();
}

// A block taken again holds lines that went out of the history long ago, so
// the place of the next line is far from the cache, and packing a line into
// it would wait on every cache line it writes. The next few lines' place is
// asked for now, for writing; the next line is a whole row of output away.
void History::prefetch_ahead() {
  constexpr size_t cache_line = 64, distance = 2048;
  const Block& b = blocks_.back();
  const size_t want = std::min(b.used + distance, b.cap);
  size_t at = std::max(ahead_, b.used & ~(cache_line - 1));
  for (; at < want; at += cache_line) __builtin_prefetch(b.data.get() + at, 1, 3);
  ahead_ = at;
}

void History::reserve_lines(size_t n, size_t bytes) {
  if (n > index_cap_) grow_index(n);
  expected_ = bytes;
}

void History::grow_index(size_t n) {
  size_t cap = std::max<size_t>(index_cap_ * 2, 64);
  while (cap < n) cap *= 2;
  std::unique_ptr<const uint8_t*[]> next(new const uint8_t*[cap]);
  for (size_t i = 0; i < count_; ++i) next[i] = index_[(head_ + i) & (index_cap_ - 1)];
  index_ = std::move(next);
  index_cap_ = cap;
  head_ = 0;
}

void History::pop_front() {
  head_ = (head_ + 1) & (index_cap_ - 1);
  --count_;
  Block& b = blocks_.front();
  if (--b.lines == 0) {
    used_ -= b.used;
    if (blocks_.size() > 1) {
      blocks_.pop_front();
    } else {
      b.used = 0;
    }
  }
}

void History::pop_back() {
  // A reservation that was never committed.
  if (blocks_.back().lines == 0) blocks_.pop_back();
  const uint8_t* line = index_[(head_ + count_ - 1) & (index_cap_ - 1)];
  --count_;
  Block& b = blocks_.back();
  size_t at = static_cast<size_t>(line - b.data.get());
  used_ -= b.used - at;
  b.used = at;
  // Nothing is left in it: b.used is now 0.
  if (--b.lines == 0 && blocks_.size() > 1) blocks_.pop_back();
}

void History::clear() {
  while (blocks_.size() > 1) blocks_.pop_back();
  if (!blocks_.empty()) blocks_.front().used = blocks_.front().lines = 0;
  head_ = count_ = 0;
  used_ = 0;
}

}  // namespace vt::detail
