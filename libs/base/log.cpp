/*
 * Decides which log lines pass and writes them to standard error and any added files. init
 * publishes one filter and colour choice for the life of the process; enabled reads it without a
 * lock, and write formats a line and sends it out under the sinks' lock. write does no filtering,
 * so callers ask enabled first. Lines sent through spdlog's default logger take the same path by
 * way of ForwardSink. Once rotation is armed, write also counts bytes and replaces the file behind
 * standard error when the limit is passed. Repeats is a separate throttle with its own lock.
 */
#include "base/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/syscall.hpp"
#include "base/text.hpp"

namespace base::log {
namespace {

constexpr std::string_view always_added = "zezozuzizovu";

// Only `a` is lowered, so `b` must already be lower case.
bool iequals(std::string_view a, std::string_view b) { return base::ascii_lower(a) == b; }

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> type_names[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error}, {"off", Level::Off},
  };
  for (const auto& [name, level] : type_names)
    if (iequals(text, name)) return level;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// "zezozuzizovu" covers "zezozuzizovu::daemon" but not "zezozuzizovux".
bool covers(std::string_view directive_target, std::string_view target) {
  if (!target.starts_with(directive_target)) return false;
  const auto rest = target.substr(directive_target.size());
  return rest.empty() || rest.starts_with("::");
}

struct Installed {
  Filter filter;
  bool color = true;
};

// Null until init. The release store there pairs with the acquire loads in enabled and write, so a
// reader that sees the pointer sees a finished filter, which is not changed afterwards.
std::atomic<const Installed*> g_installed{nullptr};

// Writers share one lock so that lines of different threads never interleave.
struct Sinks {
  // Guards every other field here.
  std::mutex mu;
  std::vector<UniqueFd> files;
  // The rotated log behind standard error, when there is one.
  std::optional<std::string> rotate_path;
  uint64_t rotate_limit = 0;
  // A running count that starts at the file's size and grows with each line written here; the file
  // is not measured again.
  uint64_t rotate_size = 0;
};
Sinks& sinks() {
  static Sinks s;
  return s;
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A write may take only part of the data, so the loop goes on with what is left.
    const ssize_t n = retry_eintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return;  // nowhere left to report a failing log write
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string timestamp() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  ::gmtime_r(&ts.tv_sec, &t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000);
}

// Names are padded to five columns so that the targets after them line up.
std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
    case Level::Off: break;
  }
  return "  OFF";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
    case Level::Off: break;
  }
  return "";
}

// Components that log through spdlog itself end up in the same filter and
// sinks, with the logger's name as their target.
class ForwardSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  // The base sink has a null mutex because write takes the sinks' lock itself.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    Level level = Level::Trace;
    switch (msg.level) {
      case spdlog::level::trace: level = Level::Trace; break;
      case spdlog::level::debug: level = Level::Debug; break;
      case spdlog::level::info: level = Level::Info; break;
      case spdlog::level::warn: level = Level::Warn; break;
      case spdlog::level::err:
      case spdlog::level::critical: level = Level::Error; break;
      // Leaves out spdlog's "off", which has no matching message level.
      default: return;
    }
    const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
    const std::string_view target = name.empty() ? std::string_view("spdlog") : name;
    if (enabled(level, target)) write(level, target, std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

// Device and inode together identify a file whatever path or descriptor leads to it.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Under the sinks' lock. The old file goes to ".1"; a new one takes both
// standard streams that wrote to it.
void rotate(Sinks& s) {
  const std::string& path = *s.rotate_path;
  struct stat err{}, out{}, named{};
  // lstat does not follow a link, so a symlink put at the path has its own inode and fails the
  // match.
  if (::fstat(STDERR_FILENO, &err) != 0 || ::lstat(path.c_str(), &named) != 0 || !same_file(err, named)) {
    // Moved or replaced by someone else: no longer ours to rotate.
    s.rotate_path.reset();
    return;
  }
  // Must be settled before standard error is redirected, while both streams can still be compared
  // on the old file.
  const bool out_too = ::fstat(STDOUT_FILENO, &out) == 0 && same_file(out, err);
  // Replaces an earlier ".1", so one old file is kept. On failure the path and size stay as they
  // are, and the next line written tries again.
  if (::rename(path.c_str(), (path + ".1").c_str()) != 0) return;
  // O_NOFOLLOW and O_NONBLOCK cover something else taking the name after the rename: a link is
  // refused, and a FIFO without a reader fails instead of blocking the logger.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) {
    // Standard error still writes to the renamed file, so logging goes on there without further
    // rotation.
    s.rotate_path.reset();
    return;
  }
  ::dup2(fd.get(), STDERR_FILENO);
  // dup2 leaves close-on-exec clear on the standard streams, so they survive an exec; the extra
  // descriptor closes on return.
  if (out_too) ::dup2(fd.get(), STDOUT_FILENO);
  s.rotate_size = 0;
}

}  // namespace

// Accepts a level, a target, or target=level: "warn" sets the default, "net" lets everything under
// net through, and "net=warn" limits it. `reason` may be null and is written only on failure.
std::optional<Directive> Filter::parse_directive(std::string_view text, std::string* reason) {
  auto fail = [&](std::string why) -> std::optional<Directive> {
    if (reason) *reason = std::move(why);
    return std::nullopt;
  };
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    // Levels are tried first, so a bare "info" is never taken as a target.
    if (auto level = parse_level(text)) return Directive{std::nullopt, *level};
    if (!valid_target(text)) return fail(fmt::format("invalid target `{}`", text));
    return Directive{std::string(text), Level::Trace};
  }
  const auto target = text.substr(0, eq);
  const auto level_text = text.substr(eq + 1);
  // The split is at the first '=', so "net=tcp=info" leaves "tcp=info" here and is refused.
  if (level_text.find('=') != std::string_view::npos) return fail("invalid filter directive");
  if (target.empty()) return fail("missing target before `=`");
  if (!valid_target(target)) return fail(fmt::format("invalid target `{}`", target));
  const auto level = parse_level(level_text);
  if (!level)
    return fail(fmt::format("invalid level `{}`, expected one of trace, debug, info, warn, error, off", level_text));
  return Directive{std::string(target), *level};
}

// A bad item is reported and skipped while the others still count; blank items, as in
// "a=info,,b=warn", are passed over silently.
Filter Filter::parse(std::string_view spec, std::vector<std::string>* errors) {
  Filter filter;
  while (true) {
    const auto comma = spec.find(',');
    const auto item = trim_white_space(spec.substr(0, comma));
    if (!item.empty()) {
      std::string reason;
      if (auto d = parse_directive(item, &reason))
        filter.add(std::move(*d));
      else if (errors)
        errors->push_back(fmt::format("ignoring `{}`: {}", item, reason));
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  return filter;
}

void Filter::add(Directive d) { directives_.push_back(std::move(d)); }

// With "warn,net=info,net::tcp=debug", Debug passes for net::tcp::conn but not for net::udp, which
// needs Info, and other targets need Warn. With no matching directive nothing passes.
bool Filter::enabled(std::string_view target, Level level) const {
  if (level == Level::Off) return false;
  // The longest matching target decides; for equal targets, and among the
  // untargeted directives, the one added last.
  const Directive* best = nullptr;
  const Directive* fallback = nullptr;
  for (const auto& d : directives_) {
    if (!d.target) {
      fallback = &d;
    } else if (covers(*d.target, target) && (!best || d.target->size() >= best->target->size())) {
      best = &d;
    }
  }
  const Directive* chosen = best ? best : fallback;
  // Relies on Level values rising with severity. An Off directive that wins blocks its targets
  // entirely, even if a shorter one would let them through.
  return chosen && level >= chosen->level && chosen->level != Level::Off;
}

void init(bool no_color, std::optional<std::string> filter_spec) {
  static std::atomic<bool> once{false};
  // The exchange lets exactly one caller through, even when two threads race; a second call fails
  // the invariant.
  FL_INVARIANT(!once.exchange(true), "Unable to install global subscriber");
  std::vector<std::string> errors;
  auto installed = std::make_unique<Installed>();
  if (filter_spec) installed->filter = Filter::parse(*filter_spec, &errors);
  // Added last, so it beats a directive for the same target in the spec, while one for a longer
  // target such as "zezozuzizovu::daemon=debug" still wins. An untargeted "off" does not silence
  // it either.
  installed->filter.add(Directive{std::string(always_added), Level::Info});
  installed->color = !no_color;
  // Written straight to standard error, so the filter being built cannot hide complaints about
  // itself.
  for (const auto& e : errors) write_all(STDERR_FILENO, e + "\n");
  g_installed.store(installed.release(), std::memory_order_release);  // lives for the process

  auto logger = std::make_shared<spdlog::logger>("", std::make_shared<ForwardSink>());
  // A new spdlog logger starts at info and would drop trace and debug lines before the filter saw
  // them.
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
}

void init_from_env() {
  // An empty NO_COLOR counts as not set.
  const char* nc = std::getenv("NO_COLOR");
  // A value that is not text counts as not set.
  const bool no_color = nc && *nc && valid_utf8(nc);
  std::optional<std::string> spec;
  if (const char* s = std::getenv("SPDLOG_LEVEL")) spec = s;
  init(no_color, std::move(spec));
}

void add_file_sink(const std::string& path) {
  // Never through a link somebody planted there.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw os_error(fmt::format("opening {}", path));
  // An existing file may have been created with a wider mode.
  if (::fchmod(fd.get(), 0600) < 0) throw os_error(fmt::format("setting the mode of {}", path));
  auto& s = sinks();
  std::lock_guard lock(s.mu);
  s.files.push_back(std::move(fd));
}

void rotate_at(const std::string& path, uint64_t limit) {
  struct stat err{}, named{};
  // Does nothing unless standard error is already that very regular file, so a terminal or pipe is
  // never rotated.
  if (::fstat(STDERR_FILENO, &err) != 0 || ::lstat(path.c_str(), &named) != 0 || !same_file(err, named) ||
      !S_ISREG(err.st_mode))
    return;
  auto& s = sinks();
  std::lock_guard lock(s.mu);
  s.rotate_path = path;
  s.rotate_limit = limit;
  s.rotate_size = static_cast<uint64_t>(err.st_size);
  // A file left over the limit by an earlier run is rotated at once, not at the next line.
  if (s.rotate_size > limit) rotate(s);
}

Repeats::Repeats(size_t burst, std::chrono::steady_clock::duration window, size_t sources)
    : burst_(burst), window_(window), sources_(sources) {}

// Gives each source `burst_` lines per window and counts the rest. With a burst of 3, ten quick
// calls admit three and drop seven; once the window has passed, a sweep writes "<source>: 7 more
// like this" and the source starts afresh.
bool Repeats::admit(std::string_view target, const std::string& source) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::string> summaries;
  bool admitted = false;
  {
    std::lock_guard lock(mu_);
    // Sweeps run only from inside a call, at most once a second or once per window if that is
    // shorter. An expired run therefore keeps dropping lines until the next sweep, and its summary
    // waits for one.
    if (now >= next_sweep_) {
      next_sweep_ = now + std::min<std::chrono::steady_clock::duration>(window_, std::chrono::seconds(1));
      for (auto it = runs_.begin(); it != runs_.end();) {
        if (now - it->second.start < window_) {
          ++it;
          continue;
        }
        if (it->second.dropped > 0)
          summaries.push_back(fmt::format("{}: {} more like this", it->first, it->second.dropped));
        it = runs_.erase(it);
      }
    }
    auto it = runs_.find(source);
    if (it == runs_.end()) {
      // Past the sources told apart, the rest share one run.
      const std::string key = runs_.size() < sources_ ? source : std::string("other sources");
      // try_emplace returns the shared run if it already exists, keeping its counts.
      it = runs_.try_emplace(key, Run{now, 0, 0}).first;
    }
    if (it->second.written < burst_) {
      ++it->second.written;
      admitted = true;
    } else {
      ++it->second.dropped;
    }
  }
  // Written after the lock is released, so slow output does not hold up other callers. Summaries
  // carry the current call's target and skip the filter.
  for (const auto& line : summaries) write(Level::Warn, target, line);
  return admitted;
}

bool enabled(Level level, std::string_view target) {
  const Installed* installed = g_installed.load(std::memory_order_acquire);
  return installed && installed->filter.enabled(target, level);
}

// Works before init too, without colour. Formatting is done before the lock is taken, which keeps
// the locked part to output and rotation.
void write(Level level, std::string_view target, std::string_view message) {
  const Installed* installed = g_installed.load(std::memory_order_acquire);
  const bool color = installed ? installed->color : false;
  const std::string ts = timestamp();
  const std::string plain = fmt::format("{} {} {}: {}\n", ts, level_name(level), target, message);
  // The conditional yields a temporary on either branch, copying `plain` when there is no colour,
  // and the reference keeps it alive to the end of the function.
  const std::string& terminal =
      color ? fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", ts, level_colour(level),
                          level_name(level), target, message)
            : plain;
  auto& s = sinks();
  std::lock_guard lock(s.mu);
  write_all(STDERR_FILENO, terminal);
  for (const auto& f : s.files) write_all(f.get(), plain);
  if (s.rotate_path) {
    // Counted after the write, so the line that crosses the limit stays in the old file.
    s.rotate_size += terminal.size();
    if (s.rotate_size > s.rotate_limit) rotate(s);
  }
}

}  // namespace base::log
