/*
 * Caps open client connections, in all and per session, and returns heap memory to the system once
 * a burst has passed. admit gives each connection a Hold, claim ties that Hold to a session, and
 * destroying the Hold takes back both counts through release. One mutex guards the counters and
 * the session map.
 */
#include "ghproxy/limits.hpp"

#include <malloc.h>

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "ghproxy/proxy.hpp"

namespace ferrowlight_ghproxy {

namespace {
// A burst worth handing memory back after: connections each held up to a
// request head.
constexpr std::size_t trim_after = 32;
constexpr std::size_t most_per_session = 128;
}  // namespace

ConnectionLimits ConnectionLimits::for_descriptor_limit(int nofile) {
  // 1024 descriptors give a total of 256 and 64 for one session; 65536 give 16384 and 128; zero or
  // a negative limit gives 16 and 4.
  const std::size_t total = std::max<std::size_t>(16, static_cast<std::size_t>(std::max(nofile, 0)) / 4);
  return ConnectionLimits{total, std::clamp<std::size_t>(total / 4, 4, most_per_session)};
}

ConnectionCounter::Hold::Hold(Hold&& o) noexcept : counter_(std::move(o.counter_)), user_(std::move(o.user_)) {}

ConnectionCounter::Hold& ConnectionCounter::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    if (counter_) counter_->release(user_);
    counter_ = std::move(o.counter_);
    user_ = std::move(o.user_);
  }
  return *this;
}

ConnectionCounter::Hold::~Hold() {
  if (counter_) counter_->release(user_);
}

std::optional<ConnectionCounter::Hold> ConnectionCounter::admit() {
  std::lock_guard g(lock_);
  if (open_ >= limits_.total) {
    if (!warned_) {
      warned_ = true;
      base::log::warn(log_target_name, "github proxy: {} connections open, the most it takes; refusing more", open_);
    }
    return std::nullopt;
  }
  ++open_;
  peak_ = std::max(peak_, open_);
  return Hold(shared_from_this());
}

bool ConnectionCounter::claim(Hold& hold, const std::string& user) {
  if (hold.user_ == user) return true;
  std::lock_guard g(lock_);
  Session& s = sessions_[user];
  if (s.open >= limits_.per_session) {
    if (!s.warned) {
      s.warned = true;
      base::log::warn(log_target_name, "session {}: {} proxy connections open, the most a session may hold; refusing more",
                      user, s.open);
    }
    return false;
  }
  ++s.open;
  // The old session gives up its count only after the new one had room. An entry that falls to
  // zero is erased, and its warning flag goes with it.
  if (hold.user_) {
    auto it = sessions_.find(*hold.user_);
    if (it != sessions_.end() && --it->second.open == 0) sessions_.erase(it);
  }
  hold.user_ = user;
  return true;
}

std::size_t ConnectionCounter::open() const {
  std::lock_guard g(lock_);
  return open_;
}

void ConnectionCounter::release(const std::optional<std::string>& user) {
  bool trim = false;
  {
    std::lock_guard g(lock_);
    --open_;
    // With a total of 256 the warning is armed again below 192, so a count hovering at the cap
    // logs once.
    if (open_ * 4 < limits_.total * 3) warned_ = false;
    if (user) {
      auto it = sessions_.find(*user);
      if (it != sessions_.end() && --it->second.open == 0) sessions_.erase(it);
    }
    // The heads and buffers of a burst are free now; the allocator keeps
    // such memory for the process unless told to give it back.
    if (peak_ >= trim_after && open_ * 2 <= peak_) {
      trim = true;
      peak_ = open_;
    }
  }
  // Runs after the lock is dropped, so other connections need not wait for the trim.
  if (trim) ::malloc_trim(0);
}

}  // namespace ferrowlight_ghproxy
