/*
 * Builds, extends and prints errors held as a chain of messages. what_ caches the joined chain so
 * that what() can return a pointer into the object; whatever changes chain_ has to rebuild it.
 */
#include "base/error.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace base {

// what_ is declared after chain_, so chain_ is ready when front() is read.
Error::Error(std::string message) : chain_{std::move(message)}, what_(chain_.front()) {}

Error::Error(std::vector<std::string> chain) : chain_(std::move(chain)) {
  // message(), causes() and report() rely on a first element without checking, so the chain must
  // not be empty.
  if (chain_.empty()) chain_.emplace_back("unknown error");
  what_ = one_line();
}

Error Error::context(std::string outer) const& {
  std::vector<std::string> chain;
  chain.reserve(chain_.size() + 1);
  chain.push_back(std::move(outer));
  chain.insert(chain.end(), chain_.begin(), chain_.end());
  return Error(std::move(chain));
}

Error Error::context(std::string outer) && {
  chain_.insert(chain_.begin(), std::move(outer));
  what_ = one_line();
  return std::move(*this);
}

std::string Error::one_line() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

std::string Error::report() const {
  std::string out = "Error: " + chain_.front() + "\n";
  if (chain_.size() == 1) return out;
  out += "\nCaused by:\n";
  // A single cause is printed unnumbered after four spaces; more get numbers from 0 in a prefix of
  // 5 + 2 = 7 characters, which continuation lines match.
  const bool single = chain_.size() == 2;
  const std::string continuation(single ? 4 : 7, ' ');
  for (size_t i = 1; i < chain_.size(); ++i) {
    out += single ? std::string(4, ' ') : fmt::format("{:>5}: ", i - 1);
    const std::string& text = chain_[i];
    size_t start = 0;
    for (;;) {
      size_t nl = text.find('\n', start);
      out.append(text, start, nl == std::string::npos ? std::string::npos : nl - start);
      out += '\n';
      if (nl == std::string::npos) break;
      start = nl + 1;
      out += continuation;
    }
  }
  return out;
}

std::string os_error_text(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, which may not be in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

Error os_error(std::string context, int err) {
  return Error({std::move(context), os_error_text(err)});
}

void invariant_failed(const char* why, const char* file, int line) {
  // Nothing is thrown, so no handler can carry on past a broken invariant.
  std::fprintf(stderr, "internal error at %s:%d: %s\n", file, line, why);
  std::abort();
}

}  // namespace base
