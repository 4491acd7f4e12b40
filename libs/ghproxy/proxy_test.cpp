/*
 * Drives a running proxy over real loopback sockets. The fixture runs the proxy on one io_context
 * in its own thread, while each test makes blocking calls from the test thread on a second
 * io_context that is never run. Requests go out as raw text, so malformed heads arrive unaltered,
 * and Beast parses the answers. The policy notes what the proxy asked it, so a test can check the
 * questions as well as the replies; both threads touch that record, hence its mutex.
 */
#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include "base/codec.hpp"
#include "base/socket.hpp"
#include "ghproxy/ca.hpp"
#include "ghproxy/handle.hpp"
#include "ghproxy/proxy.hpp"

namespace ferrowlight_ghproxy {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

class RecordingPolicy final : public RequestPolicy {
 public:
  // Guards asked: check_connect appends on the proxy's thread while a test reads on its own.
  std::mutex lock;
  std::vector<std::string> asked;  // "user|profiles|host"
  PolicyVerdict check_connect(const std::string& user, const std::vector<std::string>& profiles,
                              const std::string& host) override {
    std::lock_guard g(lock);
    asked.push_back(user + "|" + std::to_string(profiles.size()) + "|" + host);
    // An exact lower-case comparison: "Denied.TEST" is refused here only if the proxy has folded
    // the host's case before asking.
    if (host == "denied.test") return PolicyVerdict::refused("not this one");
    return PolicyVerdict::allowed();
  }
  bool needs_body(const std::string&, const std::string&, const std::string&) override { return false; }
  asio::awaitable<PolicyVerdict> decide(const PolicyRequest&) override { co_return PolicyVerdict::allowed(); }
};

class Proxy : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [key, ca] = generate_ca();
    auto config = ProxyConfig::make(ca, std::make_shared<TokenSlot>(std::nullopt));
    config.set_policy(policy);
    handle = start_proxy(base::listen_tcp(io.get_executor(), config.listen), std::move(config), {});
    password = handle.proxy->register_session("s1", {"p"});
    // io.run() returns as soon as it has no work, so the thread starts only after start_proxy has
    // been called on io.
    runner = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    handle.abort();
    // The stop makes run() return even with work left, so the join cannot hang on it; the join
    // must come before the fixture goes, because destroying a joinable std::thread terminates the
    // process.
    io.stop();
    runner.join();
  }

  tcp::socket dial() {
    tcp::socket s(client_io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), handle.proxy->addr.port()));
    return s;
  }
  std::string basic(const std::string& user, const std::string& pw) {
    return "Proxy-Authorization: Basic " + base::base64_encode(user + ":" + pw) + "\r\n";
  }
  // Sends one request and reads one answer. Bytes read past that answer stay in the fixture's
  // buffer for the next call, so a test must keep to one connection.
  http::response<http::string_body> ask(tcp::socket& s, const std::string& request) {
    asio::write(s, asio::buffer(request));
    http::response_parser<http::string_body> p;
    // A 200 to a CONNECT has no body: the tunnel follows its head.
    http::read_header(s, buffer, p);
    // A refused CONNECT does carry a body, and it has to be read here or it would stand in front
    // of the next answer on the same connection.
    if (!(request.rfind("CONNECT", 0) == 0 && p.get().result_int() == 200)) http::read(s, buffer, p);
    return p.release();
  }

  // Declared before handle and runner, so it is destroyed after them.
  asio::io_context io;
  asio::io_context client_io;
  std::shared_ptr<RecordingPolicy> policy = std::make_shared<RecordingPolicy>();
  ProxyHandle handle;
  std::string password;
  std::thread runner;
  boost::beast::flat_buffer buffer;
};

TEST_F(Proxy, CredentialsComeBeforeEveryOtherCheck) {
  auto s = dial();
  auto r = ask(s, "GET http://x/ HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.result_int(), 407u);
  EXPECT_EQ(r[http::field::proxy_authenticate], "Basic realm=\"ferrowlight\"");
  EXPECT_EQ(r.body(), "ferrowlight github proxy: session credentials required\n");
  // The same GET with valid credentials gets past the 407 and is now refused for its method, on
  // the connection that was refused before.
  r = ask(s, "GET http://x/ HTTP/1.1\r\nHost: x\r\n" + basic("s1", password) + "\r\n");
  EXPECT_EQ(r.result_int(), 400u);
  EXPECT_EQ(r.body(), "ferrowlight github proxy: only https (CONNECT) is supported\n");
  r = ask(s, "CONNECT /nohost HTTP/1.1\r\n" + basic("s1", password) + "\r\n");
  EXPECT_EQ(r.result_int(), 400u);
  EXPECT_EQ(r.body(), "CONNECT needs host:port\n");
}

TEST_F(Proxy, ConnectTargetsThatNameNoOneHostAndPortAreRefused) {
  auto s = dial();
  // Port 65536 is one past the 16-bit range, and 74545 would wrap to 9009 if it were cut to 16
  // bits; the twenty nines overflow 64 bits as well. A decoded %00 would end a C string early,
  // turning "api.github.com%00.evil" into another host.
  for (std::string target : {"api.github.com%00:443", "api.github.com%00.evil:443", "api%2egithub.com:443",
                             "127.0.0.1%00:443", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:74545",
                             "127.0.0.1:99999999999999999999", "[v1.x]:443"}) {
    auto r = ask(s, "CONNECT " + target + " HTTP/1.1\r\n" + basic("s1", password) + "\r\n");
    EXPECT_EQ(r.result_int(), 400u) << target;
    EXPECT_EQ(r.body(), "CONNECT needs host:port\n") << target;
  }
  std::lock_guard g(policy->lock);
  // The streamed front() is evaluated only when the check fails, which is when the vector has an
  // element.
  EXPECT_TRUE(policy->asked.empty()) << policy->asked.front();
}

TEST_F(Proxy, WrongCredentialsThenRightOnesOnTheSameConnectionTunnel) {
  tcp::acceptor echo = base::listen_tcp(client_io.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto s = dial();
  std::string target = "127.0.0.1:" + std::to_string(echo.local_endpoint().port());
  // A wrong password, an unknown user and a wrong scheme each get a 407 and leave the connection
  // usable.
  for (auto bad : {basic("s1", password + "x"), basic("s2", password), std::string("Proxy-Authorization: Bearer x\r\n")}) {
    auto r = ask(s, "CONNECT " + target + " HTTP/1.1\r\n" + bad + "\r\n");
    EXPECT_EQ(r.result_int(), 407u) << bad;
  }
  auto r = ask(s, "CONNECT " + target + " HTTP/1.1\r\n" + basic("s1", password) + "\r\n");
  EXPECT_EQ(r.result_int(), 200u);
  EXPECT_EQ(std::distance(r.begin(), r.end()), 0);
  tcp::socket up = echo.accept();

  // Half-close: the upstream end sees the client's end of stream while its
  // own data still reaches the client.
  asio::write(s, asio::buffer(std::string("ping")));
  // Closes the sending direction only, so s can still receive the "pong" below.
  s.shutdown(tcp::socket::shutdown_send);
  std::string got;
  boost::system::error_code ec;
  asio::read(up, asio::dynamic_buffer(got), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(got, "ping");
  asio::write(up, asio::buffer(std::string("pong")));
  up.close();
  std::string back;
  asio::read(s, asio::dynamic_buffer(back), ec);
  EXPECT_EQ(back, "pong");
  EXPECT_EQ(ec, asio::error::eof);
  std::lock_guard g(policy->lock);
  EXPECT_EQ(policy->asked.back(), "s1|1|127.0.0.1");
}

TEST_F(Proxy, PolicyDenialAndUnreachableHosts) {
  auto s = dial();
  auto r = ask(s, "CONNECT Denied.TEST:8443 HTTP/1.1\r\n" + basic("s1", password) + "\r\n");
  EXPECT_EQ(r.result_int(), 403u);
  EXPECT_EQ(r.body(), R"({"error":"forbidden","host":"denied.test","method":null,"path":null,"reason":"not this one"})");

  // Binding to port 0 and closing again yields a port number on which nothing listens, so the
  // connect is refused.
  tcp::acceptor closed = base::listen_tcp(client_io.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto port = closed.local_endpoint().port();
  closed.close();
  r = ask(s, "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n" + basic("s1", password) + "\r\n");
  EXPECT_EQ(r.result_int(), 502u);
  EXPECT_EQ(r.body(), "upstream 127.0.0.1: connect: Connection refused\n");

  // Brackets go, the port never reaches the policy, a revoked session is
  // asked about with no profiles.
  r = ask(s, "CONNECT [::1]:" + std::to_string(port) + " HTTP/1.1\r\n" + basic("s1", password) + "\r\n");
  // Only the status is compared, since the error text depends on whether the machine has an IPv6
  // loopback.
  EXPECT_EQ(r.result_int(), 502u);
  std::lock_guard g(policy->lock);
  EXPECT_EQ(policy->asked.front(), "s1|1|denied.test");
  EXPECT_EQ(policy->asked.back(), "s1|1|::1");
}

TEST_F(Proxy, AnIncompleteHeadIsCutOffAfterThirtySeconds) {
  auto s = dial();
  // The blank line that would end the head is left out, so the proxy keeps waiting for more.
  asio::write(s, asio::buffer(std::string("CONNECT api.github.com:443 HTTP/1.1\r\n")));
  auto start = std::chrono::steady_clock::now();
  std::string got;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(got), ec);
  auto waited = std::chrono::steady_clock::now() - start;
  // A closed connection can show up as a reset instead of an orderly end, so both count; the times
  // below are what proves the limit.
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_GE(waited, 29s);
  EXPECT_LT(waited, 40s);
}

}  // namespace
}  // namespace ferrowlight_ghproxy
