/*
 * Fills the image store from the embedded manifest with progress on standard error, prints that
 * manifest, and clears sandbox state. For a fetch, progress_line decides whether an event deserves
 * a line, image_progress adds the lock and the clock, and ensure_images hands that pair to the
 * fetcher as a callback. The reset refuses to run beside a daemon and then works through a list of
 * names, reporting each removal or failure.
 */
#include "client/images.hpp"

#include <cstdio>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "client/start.hpp"
#include "sandbox/manifest.hpp"
#include "sandbox/store.hpp"

namespace fs = std::filesystem;
namespace sb = ferrowlight_sandbox;

namespace zezozuzizovu {
namespace {

// Uses standard error, which leaves standard output to the manifest. The flush matters because a
// progress line may end without a newline.
void put(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::optional<std::string> progress_line(ProgressThrottle& throttle, const sb::ImageProgress& event,
                                         std::chrono::steady_clock::time_point now) {
  if (auto* d = std::get_if<sb::progress::Downloading>(&event)) {
    // The cast drops fractions, so 499.9 ms counts as 499 and is held back, while exactly 500 ms
    // prints.
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - throttle.last);
    // The final event of a known size passes the throttle, so the line does not stop short of the
    // total. Without a total nothing counts as complete.
    bool complete = d->total && d->done == *d->total;
    if (waited.count() < 500 && !complete) return std::nullopt;
    // Moves only when a line is printed; held-back events do not postpone the next one.
    throttle.last = now;
    if (d->total)
      return fmt::format("\r{:<28} {:7.1f} / {:7.1f} MB", d->image->name, d->done / 1e6, *d->total / 1e6);
    return fmt::format("\r{:<28} {:7.1f} MB", d->image->name, d->done / 1e6);
  }
  // Not throttled. The padding overwrites what a download line left behind, as the carriage return
  // erases nothing: 26 columns after the name against 21.
  if (auto* v = std::get_if<sb::progress::Verifying>(&event))
    return fmt::format("\r{:<28} verifying{:>16}", v->image->name, "");
  if (auto* u = std::get_if<sb::progress::Unpacking>(&event))
    return fmt::format("\r{:<28} unpacking{:>16}", u->image->name, "");
  // A new kind of event without a branch above would make this std::get throw.
  const auto& r = std::get<sb::progress::Ready>(event);
  return fmt::format("\r{:<28} ready: {}\n", r.image->name, r.dir.string());
}

void image_progress(ProgressThrottle& throttle, const sb::ImageProgress& event) {
  // Holding the throttle's lock while printing keeps each line whole.
  std::lock_guard guard(throttle.lock);
  // The clock is read under the lock, so the recorded time cannot run backwards between threads.
  if (auto line = progress_line(throttle, event, std::chrono::steady_clock::now())) put(*line);
}

boost::asio::awaitable<void> ensure_images(std::optional<fs::path> from, const StateHome& home) {
  const sb::Manifest manifest = sb::load_manifest(sb::EMBEDDED_MANIFEST);
  sb::ImageStore store{home.home / "sandbox" / "store", std::move(from)};
  const auto missing = sb::missing_images(store, manifest);
  if (missing.empty()) {
    put(fmt::format("all {} images present in {}\n", manifest.image.size(), store.root.string()));
    co_return;
  }
  put(fmt::format("{} of {} images to fetch (release {})\n", missing.size(), manifest.image.size(),
                  manifest.manifest.release));
  // Shared by all images of the run and captured by reference; it lives in this coroutine's frame
  // until the last fetch has been awaited.
  ProgressThrottle throttle;
  sb::ProgressFn progress = [&throttle](const sb::ImageProgress& e) { image_progress(throttle, e); };
  for (const sb::Image& image : manifest.image) co_await sb::fetch_image(store, image, progress);
}

void print_manifest() {
  std::fwrite(sb::EMBEDDED_MANIFEST.data(), 1, sb::EMBEDDED_MANIFEST.size(), stdout);
  std::fflush(stdout);
}

boost::asio::awaitable<void> reset_sandbox(const StateHome& home, bool images, bool work, bool all) {
  if (co_await daemon_is_running(home))
    throw base::errorf("a daemon is running on {}; stop it first", control_socket_path(home).string());
  const fs::path state = home.home / "sandbox";
  std::vector<std::string> names{"claude", "claude.json", "gemini", "codex", "opencode", "gitconfig",
                                 "etc", "profiles", "claude_projects", "session", "daemon", "run",
                                 "ca", "npm", "local", "julia_depot"};
  // The store and the work directory go only on request; `all` stands for both flags.
  if (images || all) names.push_back("store");
  if (work || all) names.push_back("work");
  for (const std::string& name : names) {
    const fs::path p = state / name;
    std::error_code ec;
    fs::file_status st = fs::status(p, ec);
    if (ec || st.type() == fs::file_type::not_found) continue;
    // symlink_status looks at the entry itself, so a link to a directory loses only the link and
    // its target stays.
    if (fs::is_directory(st) && !fs::is_symlink(fs::symlink_status(p, ec)))
      fs::remove_all(p, ec);
    else
      fs::remove(p, ec);
    // A failure is reported and the loop goes on to the next name.
    if (ec)
      put(fmt::format("{}: {}\n", p.string(), base::os_error_text(ec.value())));
    else
      put(fmt::format("removed {}\n", p.string()));
  }
}

}  // namespace zezozuzizovu
