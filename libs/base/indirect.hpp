#pragma once
// A value kept on the heap, so that a struct may hold a type its header
// only declares. It behaves as the value would: copies are deep, and
// comparison compares the values. The holder declares its special members
// (FERROWLIGHT_DECLARED_MEMBERS) and defaults them in a file where the type
// is complete (FERROWLIGHT_DEFAULT_MEMBERS), so that its users need not see
// the type. The same serves a holder of a std::vector of a declared type.
//
// Moving leaves the source empty: it may then only be assigned to or
// destroyed (as copies and comparisons of an empty one also allow).
#include <memory>
#include <utility>

namespace base {

template <class T>
class Indirect {
 public:
  Indirect() : value_(std::make_unique<T>()) {}
  Indirect(T value) : value_(std::make_unique<T>(std::move(value))) {}
  Indirect(const Indirect& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  Indirect(Indirect&&) noexcept = default;
  Indirect& operator=(const Indirect& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  Indirect& operator=(Indirect&&) noexcept = default;
  ~Indirect() = default;

  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }

  friend bool operator==(const Indirect& a, const Indirect& b) {
    if (!a.value_ || !b.value_) return a.value_ == b.value_;
    return *a.value_ == *b.value_;
  }

 private:
  std::unique_ptr<T> value_;
};

}  // namespace base

#define FERROWLIGHT_DECLARED_MEMBERS(T) \
  T();                                  \
  T(const T&);                          \
  T(T&&) noexcept;                      \
  T& operator=(const T&);               \
  T& operator=(T&&) noexcept;           \
  ~T();                                 \
  bool operator==(const T&) const

#define FERROWLIGHT_DEFAULT_MEMBERS(T)     \
  T::T() = default;                        \
  T::T(const T&) = default;                \
  T::T(T&&) noexcept = default;            \
  T& T::operator=(const T&) = default;     \
  T& T::operator=(T&&) noexcept = default; \
  T::~T() = default;                       \
  bool T::operator==(const T&) const = default
