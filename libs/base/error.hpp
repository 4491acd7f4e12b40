#pragma once
// A failure as a chain of short lower-case context messages, outermost first.
#include <cerrno>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace base {

class Error : public std::exception {
 public:
  explicit Error(std::string message);
  // From the outermost message to the innermost cause.
  explicit Error(std::vector<std::string> chain);

  // This error as the cause of a new outer message.
  Error context(std::string outer) const&;
  Error context(std::string outer) &&;

  // The outermost message.
  const std::string& message() const { return chain_.front(); }
  // Every message, outermost first; element 0 is message().
  const std::vector<std::string>& chain() const { return chain_; }
  // The causes beneath message(), outermost first.
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }
  // The chain joined by ": ", for logs.
  std::string one_line() const;
  // What the process entry prints: "Error: " + message, then the causes.
  std::string report() const;

  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::vector<std::string> chain_;
  std::string what_;
};

// "context" over the operating-system error `err`, as in
// "binding /x: Permission denied (os error 13)".
Error os_error(std::string context, int err = errno);
// The text of an operating-system error: "No such file or directory (os error 2)".
std::string os_error_text(int err);

template <class... A>
Error errorf(fmt::format_string<A...> f, A&&... args) {
  return Error(fmt::format(f, std::forward<A>(args)...));
}

// Runs `f`; a failure leaves with `ctx` as its outermost message. Other
// exceptions are turned into an Error whose cause is their what().
template <class F>
auto with_context(std::string ctx, F&& f) -> decltype(f()) {
  try {
    return std::forward<F>(f)();
  } catch (const Error& e) {
    throw e.context(std::move(ctx));
  } catch (const std::exception& e) {
    throw Error({std::move(ctx), std::string(e.what())});
  }
}

// An internal invariant broke: print `why` and abort. `why` says why the
// condition should have held.
[[noreturn]] void invariant_failed(const char* why, const char* file, int line);

}  // namespace base

#define FL_INVARIANT(cond, why)                                  \
  do {                                                           \
    if (!(cond)) ::base::invariant_failed((why), __FILE__, __LINE__); \
  } while (0)
