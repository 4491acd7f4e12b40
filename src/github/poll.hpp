#pragma once
// The polling loop of a device-flow login, shared by the command line and
// the daemon: wait, check the deadline, poll, follow GitHub's pace.
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "ghproxy/github.hpp"

namespace zezozuzizovu {

struct LoginExpired {};
struct LoginDenied {};
using LoginPollResult = std::variant<ferrowlight_ghproxy::Tokens, LoginExpired, LoginDenied, ferrowlight_ghproxy::GithubError>;

// Polls for the token of `code` until GitHub gives one or the login ends.
// The deadline is counted from the call.
boost::asio::awaitable<LoginPollResult> poll_for_token(ferrowlight_ghproxy::HttpClient client,
                                                       ferrowlight_ghproxy::GithubEndpoints endpoints,
                                                       std::string client_id, ferrowlight_ghproxy::DeviceCode code);

}  // namespace zezozuzizovu
