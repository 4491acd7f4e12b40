// Intercepted GET requests through the GitHub proxy, with the allow-all
// policy and with a Cedar policy decided by the policy component's workers,
// beside direct TLS to the same local fake with a new connection per request
// (the proxy opens a new upstream connection for every request, so that is
// the fair baseline).
//
//   ghproxy_bench [seconds per run, default 3] [rounds, default 3] [policy workers, default: the usable cores]
//
// Each round runs direct, allow-all and policy one after another at 1, 8
// and 64 clients. Prints, per client count and mode, the median and the
// smallest requests per second over the rounds and the median p50/p99
// latency, then the ratios of each round's pairs (median and min): the
// proxy's against direct TLS and the policy's against allow-all.
#include <utility>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <chrono>
#include <iostream>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/x509.h>

#include "base/codec.hpp"
#include "base/socket.hpp"
#include "base/thread.hpp"
#include "ghproxy/ca.hpp"
#include "ghproxy/handle.hpp"
#include "ghproxy/proxy.hpp"
#include "ghproxy/upstream.hpp"
#include "../worker_cpu.hpp"
#include "policyhost/host.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace ferrowlight_ghproxy;

namespace {

// Sets up a local TLS fake and two proxies that send their upstream traffic to it, then loads them
// with client coroutines. The fake and the proxies run on background event loops; measure gives
// each run a loop of its own, lets the clients write to separate Run records and merges these
// afterwards. main must have the listeners, server threads and policy workers ready before the
// first measurement. Results are stored in round order under (clients, mode), which lets the
// ratios pair runs of the same round. This host name serves as CONNECT target, Host header, SNI,
// certificate name and override key, so all of these must agree.
constexpr const char* target_host = "api.github.com";

// Socket and context are taken by value, so the detached coroutine owns what it uses after the
// accept loop has moved on. Errors land in ec instead of being thrown: a failed handshake skips
// the loop, and a client that hangs up ends it.
asio::awaitable<void> serve_fake(tcp::socket s, std::shared_ptr<asio::ssl::context> ctx) {
  TlsStream stream(beast::tcp_stream(std::move(s)), *ctx);
  boost::system::error_code ec;
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  // Lives outside the loop because a read may take in bytes beyond the current request, and the
  // next read has to start with them.
  beast::flat_buffer buf;
  while (!ec) {
    http::request<http::string_body> req;
    co_await http::async_read(stream, buf, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    http::response<http::string_body> res{http::status::ok, 11};
    res.set(http::field::content_type, "application/json");
    res.body() = R"({"login":"octocat","id":1})";
    res.prepare_payload();
    res.keep_alive(req.keep_alive());
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    // Direct clients ask for no keep-alive, so their connection ends after one answer; a
    // connection that is kept alive stays in the loop until a read or write fails.
    if (!req.keep_alive()) break;
  }
}

// The acceptor is held by reference and must outlive this endless coroutine. Two threads run the
// fake's loop, so each connection gets its own strand, which keeps the handlers of one TLS stream
// from running at the same time.
asio::awaitable<void> fake_accept(tcp::acceptor& a, std::shared_ptr<asio::ssl::context> ctx) {
  while (true) {
    tcp::socket s = co_await base::accept_tcp(a);
    s.set_option(tcp::no_delay(true));
    asio::co_spawn(asio::make_strand(a.get_executor()), serve_fake(std::move(s), ctx), asio::detached);
  }
}

// Results of one client. Only that client's coroutine writes here, and measure reads it after both
// of its threads are done, so no lock is needed.
struct Run {
  std::vector<double> latencies_us;
  uint64_t errors = 0;
};

// Throws on a transport error and on any status but 200, which the callers count as an error.
// Calls on the same stream must pass the same buf, since it can hold bytes already read for the
// next response.
asio::awaitable<void> get_once(TlsStream& s, beast::flat_buffer& buf, bool keep) {
  http::request<http::empty_body> req{http::verb::get, "/user", 11};
  req.set(http::field::host, target_host);
  req.keep_alive(keep);
  co_await http::async_write(s, req, asio::use_awaitable);
  http::response<http::string_body> res;
  co_await http::async_read(s, buf, res, asio::use_awaitable);
  if (res.result_int() != 200) throw std::runtime_error("status " + std::to_string(res.result_int()));
}

// The server name and the name to verify have to be set before the handshake, which uses both. The
// name check only counts because trust has switched the context to verify_peer.
asio::awaitable<std::unique_ptr<TlsStream>> tls_to(tcp::socket s, asio::ssl::context& ctx) {
  auto stream = std::make_unique<TlsStream>(beast::tcp_stream(std::move(s)), ctx);
  SSL_set_tlsext_host_name(stream->native_handle(), target_host);
  SSL_set1_host(stream->native_handle(), target_host);
  co_await stream->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  co_return stream;
}

// Opens one tunnel and sends requests through it one after another until end. CONNECT and the TLS
// handshake come before the first t0, so the latencies cover requests alone, unlike those of
// direct_client.
asio::awaitable<void> proxied_client(tcp::endpoint proxy, std::string auth, asio::ssl::context& ctx, Clock::time_point end,
                                     Run& out) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  co_await s.async_connect(proxy, asio::use_awaitable);
  s.set_option(tcp::no_delay(true));
  std::string connect = std::string("CONNECT ") + target_host + ":443 HTTP/1.1\r\nProxy-Authorization: Basic " + auth + "\r\n\r\n";
  co_await asio::async_write(s, asio::buffer(connect), asio::use_awaitable);
  std::string head;
  // Reading until the blank line could also take in bytes after it, which would be lost to the TLS
  // stream. None are due here, because in TLS the client speaks first.
  co_await asio::async_read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", asio::use_awaitable);
  auto stream = co_await tls_to(std::move(s), ctx);
  beast::flat_buffer buf;
  while (Clock::now() < end) {
    auto t0 = Clock::now();
    try {
      co_await get_once(*stream, buf, true);
    } catch (const std::exception&) {
      // After a failure the tunnel's state is unknown, so this client stops while the others go
      // on.
      ++out.errors;
      co_return;
    }
    out.latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
}

// Each pass makes a new connection, and t0 is taken before the connect, so a latency holds TCP
// set-up, TLS handshake and request together. A failure costs only that pass, because the next one
// starts with a fresh socket and buffer.
asio::awaitable<void> direct_client(tcp::endpoint fake, asio::ssl::context& ctx, Clock::time_point end, Run& out) {
  auto ex = co_await asio::this_coro::executor;
  while (Clock::now() < end) {
    auto t0 = Clock::now();
    try {
      tcp::socket s(ex);
      co_await s.async_connect(fake, asio::use_awaitable);
      s.set_option(tcp::no_delay(true));
      auto stream = co_await tls_to(std::move(s), ctx);
      beast::flat_buffer buf;
      co_await get_once(*stream, buf, false);
    } catch (const std::exception&) {
      ++out.errors;
      continue;
    }
    out.latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
}

// Merged result of one run. Requests and latencies cover successes only; failures appear just in
// errors. All fields stay 0 when nothing succeeded.
struct Figures {
  double rps = 0, p50 = 0, p99 = 0;
  uint64_t errors = 0;
  std::size_t requests = 0;
  double worker_us = 0;  // the policy workers' CPU per request
};

// Calls spawn(end, run) once per client and expects an awaitable back. The vector of runs gets its
// full size first and never grows, so the references given to the clients stay valid.
template <class Spawn>
Figures measure(int clients, double seconds, Spawn spawn) {
  asio::io_context io;
  std::vector<Run> runs(static_cast<size_t>(clients));
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (auto& r : runs) asio::co_spawn(io, spawn(end, r), asio::detached);
  // This thread and the helper drive the loop together. The clients are spawned before run() is
  // called, since run() returns at once on a loop without work; later it returns when the last
  // client has finished.
  std::thread helper([&] { io.run(); });
  io.run();
  helper.join();
  // Clients finish the request they are in when end passes, so the real time is longer than asked
  // for. The rate is divided by this time, not by seconds.
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  Figures f;
  for (auto& r : runs) {
    all.insert(all.end(), r.latencies_us.begin(), r.latencies_us.end());
    f.errors += r.errors;
  }
  std::sort(all.begin(), all.end());
  if (!all.empty()) {
    f.requests = all.size();
    f.rps = double(all.size()) / elapsed;
    f.p50 = all[all.size() / 2];
    // With 250 sorted samples the index is 250 * 99 / 100 = 247, and p50 is taken from index 125.
    // A single sample gives index 0 for both.
    f.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return f;
}

// d2i_X509 moves the pointer it is given, hence the copy p. The store takes its own reference to
// the certificate, so X509_free drops only the one held here.
void trust(asio::ssl::context& ctx, const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.native_handle()), x);
  X509_free(x);
  ctx.set_verify_mode(asio::ssl::verify_peer);
}

}  // namespace

int main(int argc, char** argv) {
  // The policy host starts its workers by running this same binary with worker_mode as first
  // argument. The test must come before anything else, or a worker would read that word as a
  // number of seconds and start a benchmark.
  if (argc >= 2 && std::string(argv[1]) == ferrowlight_policyhost::worker_mode) ferrowlight_policyhost::run_builtin_worker();
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const std::size_t workers = argc > 3 ? std::size_t(std::max(1, std::atoi(argv[3]))) : base::usable_cores();
  install_crypto_provider();

  // The fake GitHub, with a leaf of a CA of its own.
  auto [fake_key, fake_ca] = generate_ca();
  auto fake_leaf = fake_ca->leaf_for_host(target_host);
  asio::io_context fake_io;
  // Port 0 lets the kernel choose a free port, which is why the endpoint is read back from the
  // acceptor below.
  tcp::acceptor fake_acc = base::listen_tcp(fake_io.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::endpoint fake_ep = fake_acc.local_endpoint();
  asio::co_spawn(fake_io, fake_accept(fake_acc, fake_leaf->server_config), asio::detached);

  // Two proxies pointed at the fake: allow-all, and a Cedar policy.
  auto [proxy_key, proxy_ca] = generate_ca();
  asio::io_context proxy_io;
  // Both proxies differ only in the policy; null leaves the config without one. The extra root
  // lets the proxy accept the fake's certificate, and the override sends the host name to the fake
  // instead of to the real service.
  auto start = [&](std::shared_ptr<RequestPolicy> policy) {
    auto config = ProxyConfig::make(proxy_ca, std::make_shared<TokenSlot>(std::string("TESTTOKEN")));
    config.extra_roots.push_back(fake_ca->cert_der());
    config.resolve_overrides[target_host] = fake_ep;
    if (policy) config.set_policy(std::move(policy));
    return start_proxy(base::listen_tcp(proxy_io.get_executor(), config.listen), std::move(config), {});
  };
  auto allow_all = start(nullptr);
  // The benchmark's GET meets the permit, since its method is not DELETE. The forbid names another
  // action, but it is still part of what has to be decided.
  const std::string cedar =
      "forbid(principal, action in GitHub::Action::\"permission/administration:write\", resource);\n"
      "permit(principal, action, resource) when { context.method != \"DELETE\" };\n";
  auto built = ferrowlight_policyhost::PolicyHost::builtin(
      cedar, ferrowlight_policyhost::WorkerCommand{"/proc/self/exe", {ferrowlight_policyhost::worker_mode}}, workers);
  auto with_policy = start(built.host);
  auto endpoint_of = [](const ProxyHandle& h) { return tcp::endpoint(asio::ip::address_v4::loopback(), h.proxy->addr.port()); };
  // Basic credentials are the base64 of "user:password": here the session name and the value
  // returned by register_session. Each proxy registers its own session, so the two strings are not
  // interchangeable.
  std::string auth_all = base::base64_encode("s1:" + allow_all.proxy->register_session("s1", {}));
  std::string auth_policy = base::base64_encode("s1:" + with_policy.proxy->register_session("s1", {}));

  // Started only after the accept loop has been spawned, so that fake_io has work and its run()
  // does not return at once.
  std::vector<std::thread> servers;
  for (int i = 0; i < 2; ++i) servers.emplace_back([&] { fake_io.run(); });
  for (int i = 0; i < 2; ++i) servers.emplace_back([&] { proxy_io.run(); });

  asio::ssl::context to_proxy(asio::ssl::context::tls_client), to_fake(asio::ssl::context::tls_client);
  trust(to_proxy, proxy_ca->cert_der());
  trust(to_fake, fake_ca->cert_der());

  // Every worker of the pool is up before anything is measured.
  while (built.host->worker_pids().size() < workers)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::array<int, 3> counts{1, 8, 64};
  const std::array<const char*, 3> modes{"direct, new TLS per request", "proxy allow-all, keep-alive",
                                         "proxy Cedar policy, keep-alive"};
  std::map<std::pair<int, int>, std::vector<Figures>> runs;  // (clients, mode) -> one per round
  // Running the three modes back to back in every round lets a slow change in the machine's speed
  // fall on all of them, which keeps the per-round ratios comparable.
  for (int r = 0; r < rounds; ++r) {
    for (int clients : counts) {
      runs[{clients, 0}].push_back(measure(clients, seconds, [&](Clock::time_point end, Run& run) {
        return direct_client(fake_ep, to_fake, end, run);
      }));
      runs[{clients, 1}].push_back(measure(clients, seconds, [&](Clock::time_point end, Run& run) {
        return proxied_client(endpoint_of(allow_all), auth_all, to_proxy, end, run);
      }));
      // Worker CPU is a running total, so the cost of this run is the difference around it. For
      // example, 300 ms more over 6000 successful requests is 50 us per request.
      const auto cpu0 = workers_cpu(*built.host);
      Figures f = measure(clients, seconds, [&](Clock::time_point end, Run& run) {
        return proxied_client(endpoint_of(with_policy), auth_policy, to_proxy, end, run);
      });
      if (f.requests > 0)
        f.worker_us = std::chrono::duration<double, std::micro>(workers_cpu(*built.host) - cpu0).count() / f.requests;
      runs[{clients, 2}].push_back(f);
    }
    std::fprintf(stderr, "round %d of %d done\n", r + 1, rounds);
  }
  // For an even count this picks the upper of the two middle values: 1, 2, 3, 4 gives 3.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  auto smallest = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); };
  std::printf("%d rounds of %.1f s per run, interleaved; %zu policy workers\n", rounds, seconds, workers);
  std::printf("%-8s %-32s %10s %10s %10s %10s %7s %12s\n", "clients", "mode", "req/s med", "req/s min", "p50 us",
              "p99 us", "errors", "worker us/req");
  for (int clients : counts) {
    for (int m = 0; m < 3; ++m) {
      const auto& fs = runs[{clients, m}];
      std::vector<double> rps, p50, p99, worker;
      uint64_t errors = 0;
      for (const auto& f : fs) {
        rps.push_back(f.rps);
        p50.push_back(f.p50);
        p99.push_back(f.p99);
        worker.push_back(f.worker_us);
        errors += f.errors;
      }
      std::printf("%-8d %-32s %10.0f %10.0f %10.0f %10.0f %7llu", clients, modes[m], median(rps), smallest(rps),
                  median(p50), median(p99), (unsigned long long)errors);
      if (m == 2)
        std::printf(" %12.1f\n", median(worker));
      else
        std::printf("\n");
    }
  }
  std::printf("\n%-8s %-32s %10s %10s %12s\n", "clients", "ratio (per round)", "req/s med", "req/s min", "p99 med");
  // Divides run a by run b of the same round, then summarises the quotients. Rates of 900/300,
  // 800/400 and 1000/400 give 3.00, 2.00 and 2.50, so median 2.50 and min 2.00. A round whose base
  // is 0 counts as 0. For p99 a value above 1 means that a is slower.
  auto ratio = [&](int clients, const char* name, int a, int b) {
    const auto& x = runs[{clients, a}];
    const auto& y = runs[{clients, b}];
    std::vector<double> rps, p99;
    for (std::size_t i = 0; i < x.size(); ++i) {
      rps.push_back(y[i].rps > 0 ? x[i].rps / y[i].rps : 0);
      p99.push_back(y[i].p99 > 0 ? x[i].p99 / y[i].p99 : 0);
    }
    std::printf("%-8d %-32s %10.2f %10.2f %12.2f\n", clients, name, median(rps), smallest(rps), median(p99));
  };
  for (int clients : counts) {
    ratio(clients, "allow-all/direct", 1, 0);
    ratio(clients, "policy/direct", 2, 0);
    ratio(clients, "policy/allow-all", 2, 1);
  }
  // The server threads only leave run() once their loops are stopped, and they must be joined
  // before the thread objects and the loops they use go out of scope.
  allow_all.abort();
  with_policy.abort();
  fake_io.stop();
  proxy_io.stop();
  for (auto& t : servers) t.join();
}
