#pragma once
// Merged control mode: one tmux control-mode stream on standard input and
// output over the daemons of every machine enrolled on this client. The
// local client sees one session whose windows are those of all machines.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace zezozuzizovu {

struct Backend;
struct MergeTimings;

inline constexpr size_t merged_stdin_read_bytes = 8192;

boost::asio::awaitable<void> cc_merge_main(std::vector<std::string> hosts, std::optional<std::filesystem::path> config);

bool machine_name_matches(const std::vector<std::string>& hosts, std::string_view name);

// The merge over backends that are already connected: the greetings, then
// the stream on `in_fd` and `out_fd` until the local client ends it.
// `close_transport` lets go of whatever carries the backends.
boost::asio::awaitable<void> run_merged(std::vector<Backend> backends, int in_fd, int out_fd, MergeTimings timings,
                                        std::function<boost::asio::awaitable<void>()> close_transport);

}  // namespace zezozuzizovu
