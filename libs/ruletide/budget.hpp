#pragma once
// The time one call may take. Loops whose length the request decides check it,
// so a hostile body ends the call before the host has to kill it.
#include <chrono>
#include <exception>

namespace ruletide {

class deadline_passed : public std::exception {
 public:
  const char* what() const noexcept override { return "the call's time budget ran out"; }
};

class Budget {
 public:
  using clock = std::chrono::steady_clock;
  // The host gives every call about two seconds.
  static constexpr std::chrono::milliseconds per_call{2000};

  Budget() : Budget(per_call) {}
  explicit Budget(clock::duration allowed) : deadline_(clock::now() + allowed) {}
  static Budget until(clock::time_point deadline) {
    Budget b;
    b.deadline_ = deadline;
    return b;
  }

  bool expired() const { return clock::now() >= deadline_; }
  // Throws deadline_passed once the budget is spent.
  void check() const {
    if (expired()) throw deadline_passed();
  }

 private:
  clock::time_point deadline_;
};

}  // namespace ruletide
