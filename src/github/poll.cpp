#include "github/poll.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zezozuzizovu {

namespace asio = boost::asio;
namespace gh = ferrowlight_ghproxy;

asio::awaitable<LoginPollResult> poll_for_token(gh::HttpClient client, gh::GithubEndpoints endpoints,
                                                std::string client_id, gh::DeviceCode code) {
  using K = gh::PollError::Kind;
  using Clock = std::chrono::steady_clock;
  // Codes live minutes; a lifetime beyond ten years is taken as ten years
  // so the deadline stays on the clock.
  constexpr uint64_t longest = 10ull * 365 * 24 * 3600;
  const auto deadline = Clock::now() + std::chrono::seconds(std::min(code.expires_in, longest));
  uint64_t interval = std::max<uint64_t>(code.interval, 1);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::seconds(std::min(interval, longest)));
    co_await timer.async_wait(asio::use_awaitable);
    if (Clock::now() > deadline) co_return LoginExpired{};
    gh::PollResult r = co_await gh::poll_device_token(client, endpoints, client_id, code.device_code);
    if (auto* t = std::get_if<gh::Tokens>(&r)) co_return std::move(*t);
    auto& e = std::get<gh::PollError>(r);
    switch (e.kind) {
      case K::Pending: break;
      case K::SlowDown: interval = e.interval ? *e.interval : interval + 5; break;
      case K::Expired: co_return LoginExpired{};
      case K::Denied: co_return LoginDenied{};
      case K::Github: co_return std::move(*e.error);
    }
  }
}

}  // namespace zezozuzizovu
