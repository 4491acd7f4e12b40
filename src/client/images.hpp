#pragma once
// The image store brought in line with the manifest from the command line,
// with progress lines, and the `sandbox` subcommands.
#include <utility>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/state_home.hpp"
#include "sandbox/fetch.hpp"

namespace zezozuzizovu {

// When the last "Downloading" line was printed, for every image of one run.
struct ProgressThrottle {
  std::mutex lock;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
};

// The progress line for one event, or nothing when the throttle holds it
// back; the caller holds the throttle's lock.
std::optional<std::string> progress_line(ProgressThrottle& throttle, const ferrowlight_sandbox::ImageProgress& event,
                                         std::chrono::steady_clock::time_point now);
// Prints progress_line on standard error.
void image_progress(ProgressThrottle& throttle, const ferrowlight_sandbox::ImageProgress& event);

boost::asio::awaitable<void> ensure_images(std::optional<std::filesystem::path> from, const StateHome& home);
void print_manifest();
boost::asio::awaitable<void> reset_sandbox(const StateHome& home, bool images, bool work, bool all);

}  // namespace zezozuzizovu
