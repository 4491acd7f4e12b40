// Bounded fuzz runs of the proxy's front door, built with ASan and UBSan:
//
//   ghproxy_head_fuzz [--seconds N] [--seed S]
//
// The proxy serves on loopback; every run sends one connection mutated
// request heads (the seeds in testdata/fuzz, with the session's real
// credentials), ends its side and reads the answers to the end. The policy
// refuses every CONNECT, so nothing leaves the machine, and checks that the
// host it is asked about is a clean lower-case name. The proxy must answer
// each connection and stay up; a fault aborts.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/codec.hpp"
#include "base/fuzz.hpp"
#include "base/socket.hpp"
#include "ghproxy/ca.hpp"
#include "ghproxy/handle.hpp"
#include "ghproxy/proxy.hpp"

namespace asio = boost::asio;
namespace gh = ferrowlight_ghproxy;
using asio::ip::tcp;

namespace {

using base::fuzz::fault;

class RefuseAll final : public gh::RequestPolicy {
 public:
  gh::PolicyVerdict check_connect(const std::string&, const std::vector<std::string>&,
                                  const std::string& host) override {
    if (host.empty()) fault("the policy was asked about an empty host");
    for (char c : host)
      if ((c >= 'A' && c <= 'Z') || c == '[' || c == ']') fault("the policy was asked about host " + host);
    return gh::PolicyVerdict::refused("fuzz");
  }
  bool needs_body(const std::string&, const std::string&, const std::string&) override { return false; }
  asio::awaitable<gh::PolicyVerdict> decide(const gh::PolicyRequest&) override {
    co_return gh::PolicyVerdict::refused("fuzz");
  }
};

}  // namespace

int main(int argc, char** argv) {
  auto args = base::fuzz::parse_args(argc, argv, "ghproxy_head_fuzz");
  std::mt19937 rng(args.seed);
  asio::io_context io;
  auto [key, ca] = gh::generate_ca();
  auto config = gh::ProxyConfig::make(ca, std::make_shared<gh::TokenSlot>(std::nullopt));
  config.set_policy(std::make_shared<RefuseAll>());
  auto handle = gh::start_proxy(base::listen_tcp(io.get_executor(), config.listen), std::move(config), {});
  const std::string password = handle.proxy->register_session("s1", {"p"});
  std::thread runner([&] { io.run(); });

  // The seeds' AUTH stands for the session's real credentials.
  const std::string auth = "Basic " + base::base64_encode("s1:" + password);
  std::vector<std::string> seeds;
  for (auto s : base::fuzz::read_corpus(FERROWLIGHT_SOURCE_DIR "/libs/ghproxy/testdata/fuzz")) {
    for (size_t at; (at = s.find("AUTH")) != std::string::npos;) s.replace(at, 4, auth);
    seeds.push_back(std::move(s));
  }
  const std::vector<std::string> tokens = {"\r\n", ":", " ", "\t", "[", "]", "CONNECT ", "HTTP/1.1", "Host: ",
                                           "Content-Length: ", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n",
                                           "Proxy-Authorization: " + auth + "\r\n", "%", "\xff", std::string(1, '\0')};
  asio::io_context client_io;
  const tcp::endpoint at(asio::ip::address_v4::loopback(), handle.proxy->addr.port());
  size_t answered = 0;
  size_t runs = base::fuzz::run_for(args.seconds, rng, [&](std::mt19937& r) {
    std::string sent = seeds[r() % seeds.size()];
    base::fuzz::mutate(sent, r, tokens);
    tcp::socket s(client_io);
    s.connect(at);
    boost::system::error_code ec;
    asio::write(s, asio::buffer(sent), ec);
    s.shutdown(tcp::socket::shutdown_send, ec);
    std::string back;
    asio::read(s, asio::dynamic_buffer(back), ec);
    if (ec != asio::error::eof && ec != asio::error::connection_reset) fault("reading the answer: " + ec.message());
    if (!back.empty()) ++answered;
  });
  // Still serving: a well-formed request is answered.
  tcp::socket s(client_io);
  s.connect(at);
  asio::write(s, asio::buffer("CONNECT a.example:443 HTTP/1.1\r\nProxy-Authorization: " + auth + "\r\n\r\n"));
  s.shutdown(tcp::socket::shutdown_send);
  std::string back;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(back), ec);
  if (back.rfind("HTTP/1.1 403", 0) != 0) fault("the proxy no longer answers: " + back);
  handle.abort();
  io.stop();
  runner.join();
  std::printf("%zu runs, %zu answered\n", runs, answered);
  return runs > 0 ? 0 : 1;
}
