// Test-only: runs the GitHub proxy with upstream address overrides and an
// extra trust anchor, so tests can put a local fake behind GitHub's names.
//
//   ghproxy-harness --ca-dir D [--override host=ip:port]... [--extra-root pem]
//                   [--token T] [--login-token T] [--session sN]... [--test-policy]
//
// Prints {"port":P,"users":{"sN":"password",...}} on one line, then serves.
// Reads commands from standard input: "revoke sN", "register sN".
#include <utility>

#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <openssl/pem.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/socket.hpp"
#include "ghproxy/ca.hpp"
#include "ghproxy/handle.hpp"
#include "ghproxy/proxy.hpp"
#include "pem_certs.hpp"

namespace asio = boost::asio;
using namespace ferrowlight_ghproxy;

namespace {

// Wants every body, logs what it was shown, refuses paths with "/deny" and
// CONNECTs to hosts starting with "denied.".
class TestPolicy final : public RequestPolicy {
 public:
  // The test asks whether the name starts with the prefix, so denied.example is refused while
  // not-denied.example passes. A refused tunnel ends here, before decide sees a request from it.
  PolicyVerdict check_connect(const std::string&, const std::vector<std::string>&, const std::string& host) override {
    if (host.rfind("denied.", 0) == 0) return PolicyVerdict::refused("no tunnels to " + host);
    return PolicyVerdict::allowed();
  }
  // Asking for the body of every request lets decide log its size even where the answer depends on
  // the path alone.
  bool needs_body(const std::string&, const std::string&, const std::string&) override { return true; }
  asio::awaitable<PolicyVerdict> decide(const PolicyRequest& r) override {
    std::string auth;
    // Names are compared exactly, so the proxy has to hand them over in lower case. Of several
    // values under the name, the first is logged.
    for (const auto& [name, values] : r.headers)
      if (name == "authorization") auth = values.front();
    // A null body prints as none and an empty one as 0, so a test can tell a body that was not
    // shown from one without bytes.
    base::log::info("harness", "policy saw {} {} body={} truncated={} session-authorization={}", r.method, r.path,
                    r.body ? std::to_string(r.body->size()) : "none", r.body_truncated, auth.empty() ? "none" : auth);
    if (r.path.find("/deny") != std::string::npos) co_return PolicyVerdict::refused("test policy refuses " + r.path);
    co_return PolicyVerdict::allowed();
  }
};

// Answers each login request at once with the token from the command line, with no user taking
// part.
class FixedLogin final : public LoginRequester {
 public:
  explicit FixedLogin(std::string token, std::shared_ptr<TokenSlot> slot) : token_(std::move(token)), slot_(slot) {}
  asio::awaitable<std::optional<std::string>> request_login(std::string user, std::string host) override {
    base::log::info("harness", "login requested by {} for {}", user, host);
    // The slot is the one main also gives to ProxyConfig::make, so the token is in place there
    // before the waiting caller resumes with its own copy.
    slot_->set(token_);
    co_return token_;
  }

 private:
  std::string token_;
  std::shared_ptr<TokenSlot> slot_;
};


}  // namespace

int main(int argc, char** argv) {
  base::log::init_from_env();
  std::string ca_dir, extra_root, login_token;
  std::optional<std::string> token;
  std::vector<std::string> sessions;
  std::map<std::string, asio::ip::tcp::endpoint> overrides;
  bool test_policy = false;
  int threads = 2;
  std::optional<std::chrono::milliseconds> handshake;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // The lambda holds i by reference, so taking a value also moves the argument loop past it. It
    // must be called once for each option that has a value.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << a << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--ca-dir") ca_dir = next();
    else if (a == "--extra-root") extra_root = next();
    else if (a == "--token") token = next();
    else if (a == "--login-token") login_token = next();
    else if (a == "--session") sessions.push_back(next());
    else if (a == "--test-policy") test_policy = true;
    else if (a == "--threads") threads = std::stoi(next());
    else if (a == "--handshake-ms") handshake = std::chrono::milliseconds(std::stoi(next()));
    else if (a == "--override") {
      std::string v = next();
      // The first equals sign ends the host and the last colon starts the port, so an address may
      // hold colons itself: api.github.com=::1:8443 gives the address ::1 and the port 8443. A
      // colon before the equals sign means that the port is missing.
      auto eq = v.find('='), colon = v.rfind(':');
      if (eq == std::string::npos || colon == std::string::npos || colon < eq) {
        std::cerr << "bad --override " << v << "\n";
        return 2;
      }
      overrides[v.substr(0, eq)] = asio::ip::tcp::endpoint(asio::ip::make_address(v.substr(eq + 1, colon - eq - 1)),
                                                           uint16_t(std::stoi(v.substr(colon + 1))));
    } else {
      std::cerr << "unknown argument " << a << "\n";
      return 2;
    }
  }
  try {
    asio::io_context io;
    auto ca = load_or_create_ca(ca_dir);
    // One slot is shared by the proxy and FixedLogin; without --token it starts with no token.
    auto slot = std::make_shared<TokenSlot>(token);
    auto config = ProxyConfig::make(ca, slot);
    config.resolve_overrides = overrides;
    if (!extra_root.empty()) config.extra_roots = read_pem_certs(extra_root);
    if (handshake) config.tls_handshake_limit = *handshake;
    if (test_policy) config.set_policy(std::make_shared<TestPolicy>());
    if (!login_token.empty()) config.set_login_requester(std::make_shared<FixedLogin>(login_token, slot));
    // The listener has to be opened first, because config is moved from in the next statement.
    auto listener = base::listen_tcp(io.get_executor(), config.listen);
    auto handle = start_proxy(std::move(listener), std::move(config), {});
    nlohmann::json users = nlohmann::json::object();
    // Sessions are registered before the line is printed, since it carries their passwords.
    for (const auto& s : sessions) users[s] = handle.proxy->register_session(s, {});
    // The port is read back from the running proxy, and endl flushes, so a test reading through a
    // pipe gets the line at once.
    std::cout << nlohmann::json{{"port", handle.proxy->addr.port()}, {"users", users}}.dump() << std::endl;
    // Reading standard input blocks, so it has a thread of its own instead of holding up one that
    // runs io. Each command is two words, and end of input ends the loop but not the proxy.
    std::thread commands([&] {
      std::string cmd, user;
      while (std::cin >> cmd >> user) {
        if (cmd == "revoke") handle.proxy->remove_credentials(user);
        if (cmd == "register") std::cout << nlohmann::json{{user, handle.proxy->register_session(user, {})}}.dump() << std::endl;
      }
    });
    // The thread may be waiting for input for good, so nothing joins it.
    commands.detach();
    std::vector<std::thread> pool;
    // Counting starts at 1 because the main thread runs io too: with the default of 2, one extra
    // thread is made.
    for (int t = 1; t < threads; ++t) pool.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
  } catch (const std::exception& e) {
    std::cerr << "ghproxy-harness: " << e.what() << "\n";
    return 1;
  }
}
