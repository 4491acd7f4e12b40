#pragma once
// `upgrade [--exe EXE]`: offers an executable to the running daemon, which
// hands every session over to it in place, and waits until the new daemon
// answers.
#include <utility>

#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/state_home.hpp"

namespace zezozuzizovu {

boost::asio::awaitable<void> upgrade_daemon(StateHome home, std::optional<std::filesystem::path> exe);

}  // namespace zezozuzizovu
