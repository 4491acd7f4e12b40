#pragma once
// What the proxy's connections may hold: a count of open client connections
// in all and per session, so one session cannot take the daemon's
// descriptors, and the memory a burst left behind handed back.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace ferrowlight_ghproxy {

struct ConnectionLimits {
  std::size_t total = 0;        // client connections, each with its upstream one
  std::size_t per_session = 0;  // connections one session's CONNECTs may hold
  // Half of the descriptors, two for each connection (the client's and its
  // upstream one): the other half stays for the local socket, the sessions
  // and the rest of the daemon.
  static ConnectionLimits for_descriptor_limit(int nofile);
};

class ConnectionCounter : public std::enable_shared_from_this<ConnectionCounter> {
 public:
  explicit ConnectionCounter(ConnectionLimits limits) : limits_(limits) {}

  // One open client connection, counted until it goes; once a CONNECT
  // names its session, against that session too.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept;
    Hold& operator=(Hold&& o) noexcept;
    ~Hold();

   private:
    friend class ConnectionCounter;
    explicit Hold(std::shared_ptr<ConnectionCounter> c) : counter_(std::move(c)) {}
    std::shared_ptr<ConnectionCounter> counter_;
    std::optional<std::string> user_;
  };

  // A new connection; none past the cap (with a warning once).
  std::optional<Hold> admit();
  // Counts `hold` against `user`; false past the session's cap (with a
  // warning once), and the hold stays as it was.
  bool claim(Hold& hold, const std::string& user);

  const ConnectionLimits& limits() const { return limits_; }
  std::size_t open() const;

 private:
  struct Session {
    std::size_t open = 0;
    bool warned = false;
  };
  void release(const std::optional<std::string>& user);

  ConnectionLimits limits_;
  mutable std::mutex lock_;
  std::size_t open_ = 0;
  std::size_t peak_ = 0;  // since memory was last handed back
  bool warned_ = false;
  std::unordered_map<std::string, Session> sessions_;
};

}  // namespace ferrowlight_ghproxy
