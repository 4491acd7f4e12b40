#pragma once
// A control-mode connection over a real Unix socket pair, with real
// sessions on real PTYs; the test is the client and reads every line.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "base/socket.hpp"
#include "cc/control.hpp"
#include "daemon/byte_stream.hpp"
#include "daemon/control_mode.hpp"
#include "daemon/local.hpp"
#include "daemon/context.hpp"
#include "proto/access_level.hpp"
#include "proto/records.hpp"
#include "session/registry.hpp"

namespace zezozuzizovu::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The halves a carry parked, served again.
class SharedSource final : public ByteSource {
 public:
  explicit SharedSource(std::shared_ptr<ByteSource> s) : s_(std::move(s)) {}
  boost::asio::awaitable<size_t> read_some(std::span<uint8_t> buf) override { return s_->read_some(buf); }

 private:
  std::shared_ptr<ByteSource> s_;
};
class SharedSink final : public ByteSink {
 public:
  explicit SharedSink(std::shared_ptr<ByteSink> s) : s_(std::move(s)) {}
  boost::asio::awaitable<void> write_all(std::span<const uint8_t> data) override { return s_->write_all(data); }
  boost::asio::awaitable<void> finish() override { return s_->finish(); }

 private:
  std::shared_ptr<ByteSink> s_;
};

// What the process holds in memory now.
uint64_t rss_bytes();

class CcRig {
 public:
  CcRig() : work_(asio::make_work_guard(io_)) {
    ctx_ = std::make_shared<DaemonContext>();
    ctx_->hostname = "testhost";
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~CcRig();

  Registry& registry() { return *ctx_->registry; }
  DaemonContext& context() { return *ctx_; }
  uint64_t new_session(std::vector<std::string> argv = {"/bin/cat"});

  void connect(AccessLevel access = AccessLevel::ReadWrite, std::string pending = {}, ParkControlMode park = {}) {
    auto [a, b] = base::unix_socketpair_fds();
    base::UnixSocket sock(io_, asio::local::stream_protocol(), a.release());
    auto [reader, writer] = split_unix_socket(std::move(sock));
    client_ = std::move(b);
    ControlModeConnection conn{std::move(reader), std::move(writer),
                               std::vector<uint8_t>(pending.begin(), pending.end()), "tester (cc)", 7, access, {}, std::nullopt};
    conn.park = std::move(park);
    done_ = asio::co_spawn(asio::make_strand(io_), serve_control_mode(std::move(conn), ctx_), asio::use_future);
  }

  // One more client on the same daemon; the test reads and writes its end.
  base::UniqueFd connect_another(AccessLevel access = AccessLevel::ReadWrite) {
    auto [a, b] = base::unix_socketpair_fds();
    base::UnixSocket sock(io_, asio::local::stream_protocol(), a.release());
    auto [reader, writer] = split_unix_socket(std::move(sock));
    ControlModeConnection conn{std::move(reader), std::move(writer), {}, "another (cc)", 8, access, {}, std::nullopt};
    others_.push_back(
        asio::co_spawn(asio::make_strand(io_), serve_control_mode(std::move(conn), ctx_), asio::use_future));
    return std::move(b);
  }

  // What a carry parked, as the next daemon gets it.
  struct Parked {
    CarriedControlClient state;
    std::vector<uint8_t> pending;
    std::vector<std::shared_ptr<void>> halves;
  };
  // A connection that an upgrade can carry; the parked client lands in
  // `parked`.
  void connect_carriable(std::shared_ptr<std::promise<Parked>> parked) {
    connect(AccessLevel::ReadWrite, {},
            [parked](CarriedControlClient s, std::vector<uint8_t> p, std::vector<std::shared_ptr<void>> h) {
              parked->set_value(Parked{std::move(s), std::move(p), std::move(h)});
            });
  }
  // Serves the parked client again on the same stream, as the next daemon.
  void resume(Parked parked) {
    ControlModeConnection conn{std::make_unique<SharedSource>(std::static_pointer_cast<ByteSource>(parked.halves[0])),
                               std::make_unique<SharedSink>(std::static_pointer_cast<ByteSink>(parked.halves[1])),
                               std::move(parked.pending), "tester (cc)", 7, AccessLevel::ReadWrite, {}, std::nullopt};
    conn.carried = std::move(parked.state);
    done_ = asio::co_spawn(asio::make_strand(io_), serve_control_mode(std::move(conn), ctx_), asio::use_future);
  }

  void send(std::string_view text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(client_.get(), text.data() + done, text.size() - done);
      ASSERT_GT(n, 0) << "writing to the daemon";
      done += size_t(n);
    }
  }
  void hang_up() { ::shutdown(client_.get(), SHUT_WR); }
  // The test's end of the stream, for a client that reads it itself.
  int fd() const { return client_.get(); }

  // The next line without its "\n"; nullopt at the end of the stream.
  // Fails the test when nothing comes within `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      if (eof_) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) throw std::runtime_error("no line in time; buffered: " + buf_.substr(0, 200));
      pollfd p{client_.get(), POLLIN, 0};
      if (::poll(&p, 1, int(left)) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(client_.get(), chunk, sizeof chunk);
      if (n <= 0) eof_ = true;
      else buf_.append(chunk, size_t(n));
    }
  }
  // Lines up to and including the first that matches `re`.
  std::vector<std::string> until(const std::string& re, std::chrono::milliseconds limit = 10s) {
    std::vector<std::string> seen;
    const std::regex r(re);
    const auto deadline = Clock::now() + limit;
    for (;;) {
      std::optional<std::string> l;
      try {
        l = line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      } catch (const std::runtime_error& e) {
        // What came instead says more than the wait that ran out.
        std::string tail;
        for (size_t i = seen.size() > 5 ? seen.size() - 5 : 0; i < seen.size(); ++i)
          tail += "\n  " + seen[i].substr(0, 120);
        throw std::runtime_error(std::string(e.what()) + "; waiting for " + re + " after:" + tail);
      }
      if (!l) throw std::runtime_error("stream ended before " + re);
      seen.push_back(*l);
      if (std::regex_search(*l, r)) return seen;
    }
  }
  // The block of command number `n`: its body, and whether it was an %error.
  std::pair<std::vector<std::string>, bool> block(uint64_t n) {
    auto lines = until(fmt::format("^%(end|error) \\d+ {} 1$", n));
    const auto begin = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return std::regex_match(l, std::regex(fmt::format("%begin \\d+ {} 1", n)));
    });
    if (begin == lines.end()) throw std::runtime_error("no %begin for " + std::to_string(n));
    std::vector<std::string> body(begin + 1, lines.end() - 1);
    return {body, lines.back().starts_with("%error")};
  }
  // Sends one command line of one command; its block (body, failed).
  std::pair<std::vector<std::string>, bool> run(const std::string& command) {
    send(command + "\n");
    return block(next_++);
  }
  // The number the next command of run() gets.
  void numbered(uint64_t n) { next_ = n; }
  // The body of a command that must succeed.
  std::vector<std::string> ok(const std::string& command) {
    auto [body, failed] = run(command);
    EXPECT_FALSE(failed) << command << ": " << (body.empty() ? "" : body.front());
    return body;
  }
  // The message of a command that must fail.
  std::string fails(const std::string& command) {
    auto [body, failed] = run(command);
    EXPECT_TRUE(failed) << command;
    return body.empty() ? std::string() : body.front();
  }
  void greeting() {
    auto l = line();
    ASSERT_TRUE(l);
    EXPECT_TRUE(std::regex_match(*l, std::regex("\x1bP1000p%begin \\d+ 1 0"))) << *l;
    l = line();
    EXPECT_TRUE(std::regex_match(*l, std::regex("%end \\d+ 1 0"))) << *l;
    EXPECT_EQ(line(), "%session-changed $0 testhost");
  }
  bool ended(std::chrono::milliseconds limit = 5s) { return done_.wait_for(limit) == std::future_status::ready; }

 private:
  asio::io_context io_{2};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<DaemonContext> ctx_;
  base::UniqueFd client_;
  std::future<void> done_;
  std::vector<std::future<void>> others_;
  std::string buf_;
  bool eof_ = false;
  uint64_t next_ = 2;
};

}  // namespace zezozuzizovu::testing
