#pragma once
// Structured log events on standard error, filtered by target and level.
//
//   base::log::info("zezozuzizovu::daemon", "session {} started", id);
//
// The filter comes from SPDLOG_LEVEL (comma-separated directives
// "level", "target" or "target=level"; the most specific target wins) with
// "zezozuzizovu=info" always added.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace base::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

struct Directive {
  std::optional<std::string> target;  // absent: applies to every target
  Level level = Level::Trace;         // events at this level and above pass
};

class Filter {
 public:
  // Parses a comma-separated directive list. Empty items are skipped; a bad
  // directive is skipped and described in `errors` as "ignoring `{}`: {}".
  static Filter parse(std::string_view spec, std::vector<std::string>* errors);
  static std::optional<Directive> parse_directive(std::string_view text, std::string* reason);

  void add(Directive d);
  bool enabled(std::string_view target, Level level) const;

 private:
  std::vector<Directive> directives_;
};

// Installs the process-wide logger once: standard error, colour unless
// `no_color`, the filter of `filter_spec` plus "zezozuzizovu=info". Bad
// directives are reported on standard error.
void init(bool no_color, std::optional<std::string> filter_spec);
// Reads NO_COLOR and SPDLOG_LEVEL from the environment and calls init().
void init_from_env();
// Also writes every event to `path` (created with mode 0600, appended).
void add_file_sink(const std::string& path);

// Keeps the log that standard error appends to within about twice `limit`:
// once it passes `limit` bytes it is renamed to `path` + ".1" (replacing
// the one before) and standard output and error go on in a new file at
// `path`. Does nothing when standard error is not the file at `path`.
void rotate_at(const std::string& path, uint64_t limit);

// Warnings that one source can repeat at will (a peer's failed handshakes):
// the first `burst` of a window are written, the rest only counted, and the
// count is written as "{source}: {n} more like this" with the first warning
// after the window is over. At most `sources` are told apart; the rest
// share one count.
class Repeats {
 public:
  explicit Repeats(size_t burst = 5, std::chrono::steady_clock::duration window = std::chrono::minutes(1),
                   size_t sources = 4096);
  // Whether the warning of `source` is written now; summaries that are due
  // are written first, at Warn to `target`.
  bool admit(std::string_view target, const std::string& source);

 private:
  struct Run {
    std::chrono::steady_clock::time_point start;
    uint64_t written = 0, dropped = 0;
  };
  const size_t burst_;
  const std::chrono::steady_clock::duration window_;
  const size_t sources_;
  std::mutex mu_;
  std::map<std::string, Run, std::less<>> runs_;
  std::chrono::steady_clock::time_point next_sweep_{};
};

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void event(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  event(Level::Debug, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  event(Level::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  event(Level::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  event(Level::Error, target, f, std::forward<A>(args)...);
}

}  // namespace base::log
