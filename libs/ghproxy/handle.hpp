#pragma once
// What the proxy's owner holds: the token slot the proxy reads, and the
// handle of the running proxy.
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include <boost/asio/cancellation_signal.hpp>

namespace ferrowlight_ghproxy {

class GithubProxy;

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual std::optional<std::string> current_token() const = 0;
};

// The one current GitHub access token; copies share the cell.
class TokenSlot final : public TokenSource {
 public:
  explicit TokenSlot(std::optional<std::string> initial);
  void set(std::optional<std::string> token);
  std::optional<std::string> current_token() const override;

 private:
  struct Cell {
    mutable std::shared_mutex lock;
    std::optional<std::string> token;
  };
  std::shared_ptr<Cell> cell_;
};

struct ProxyHandle {
  std::shared_ptr<GithubProxy> proxy;
  // Stops the accept loop; connections already accepted run on.
  std::shared_ptr<boost::asio::cancellation_signal> accept_task;
  void abort() const;
};

}  // namespace ferrowlight_ghproxy
