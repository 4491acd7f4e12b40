// Throughput of the QUIC endpoint over loopback: one stream, eight parallel
// streams on one connection, and the time to set up a connection.
//
//   p2p_throughput [MEGABYTES]   (default 200 in total per measurement)
#include <utility>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "base/error.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/test_util.hpp"

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

// Binds a server and a client endpoint on loopback, times repeated connection set-ups, then moves
// bulk data over one further connection. For each stream, measure starts a send_bytes coroutine on
// the client side and a drain on the server side, and takes the byte count from the drains. Only
// the server's options list an ALPN, the one the client asks for when connecting. Binding to port
// 0 leaves the choice of port to the system, so the client has to connect to what server.addr()
// reports.
p2p::EndpointOptions options(bool server) {
  p2p::EndpointOptions o;
  o.secret = p2p::random_secret_key();
  if (server) o.alpns = {std::string(p2p::alpn_client)};
  o.bind_addr = p2p::SocketAddr(asio::ip::address_v4::loopback(), 0);
  return o;
}

// An empty result from accept means that the endpoint has closed; throwing turns that into a
// failure of the joint wait in main.
awaitable<p2p::Connection> accept_one(p2p::Endpoint& ep) {
  auto in = co_await ep.accept();
  if (!in) throw base::Error("endpoint closed");
  co_return co_await in->complete();
}

// The last chunk is cut to what is left: 600,000 bytes go out as 262,144, 262,144 and 75,712.
// finish() marks the end of the stream, without which drain would wait for more.
awaitable<void> send_bytes(p2p::SendStream s, size_t total) {
  std::vector<uint8_t> buf(256 * 1024, 0x5a);
  for (size_t done = 0; done < total;) {
    const size_t n = std::min(buf.size(), total - done);
    co_await s.write_all(std::span<const uint8_t>(buf.data(), n));
    done += n;
  }
  co_await s.finish();
}

// A read of 0 bytes is the end of the stream, so this returns only after the sender has finished,
// with the number of bytes that arrived.
awaitable<size_t> drain(p2p::RecvStream r) {
  std::vector<uint8_t> buf(256 * 1024);
  size_t total = 0;
  for (;;) {
    const size_t n = co_await r.read_some(buf);
    if (n == 0) co_return total;
    total += n;
  }
}

// Sends `total` bytes split over `streams` streams from client to server;
// returns MB/s (10^6 bytes per second) measured until the server has all.
awaitable<double> measure(p2p::Connection client, p2p::Connection server, int streams, size_t total) {
  // Integer division drops a remainder, so the check at the end compares with each * streams and
  // not with total. 200 MB over 8 streams is 25,000,000 bytes each.
  const size_t each = total / static_cast<size_t>(streams);
  const auto start = Clock::now();
  std::vector<p2p::BiStream> opened;
  for (int i = 0; i < streams; ++i) {
    auto bi = co_await client.open_bi();
    // A QUIC peer learns of a stream only when something arrives on it, so one byte goes out at
    // once to let accept_bi see it. It counts towards the total, hence the each - 1 for
    // send_bytes.
    co_await bi.send.write_all(std::string_view("s"));
    opened.push_back(std::move(bi));
  }
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::future<void>> senders;
  for (auto& bi : opened) senders.push_back(asio::co_spawn(ex, send_bytes(bi.send, each - 1), asio::use_future));
  std::vector<std::future<size_t>> readers;
  for (int i = 0; i < streams; ++i) {
    auto bi = co_await server.accept_bi();
    readers.push_back(asio::co_spawn(ex, drain(bi.recv), asio::use_future));
  }
  size_t got = 0;
  for (auto& r : readers) {
    // Poll without blocking this executor's thread.
    while (r.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      // The timed wait gives the thread back to the senders and drains. It can add up to about 2
      // ms to the measured time, roughly 0.2% of a one-second run.
      asio::steady_timer t(ex, std::chrono::milliseconds(2));
      co_await t.async_wait(asio::use_awaitable);
    }
    got += r.get();
  }
  // get() rethrows what a sender threw, so a failed write is not lost.
  for (auto& s : senders) s.get();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (got != each * static_cast<size_t>(streams)) throw base::errorf("received {} of {} bytes", got, total);
  co_return static_cast<double>(got) / 1e6 / secs;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  const size_t total = megabytes * 1'000'000;
  try {
    p2p::testing::Loop loop(2);
    auto server = p2p::Endpoint::bind(loop.executor(), options(true));
    auto client = p2p::Endpoint::bind(loop.executor(), options(false));
    const auto addr = server.addr();

    constexpr int setups = 50;
    const double setup_ms = loop.run([&]() -> awaitable<double> {
      using namespace asio::experimental::awaitable_operators;
      const auto start = Clock::now();
      for (int i = 0; i < setups; ++i) {
        // Both sides have to run at once, because the connect needs the server's half of the
        // handshake. The operator waits for both and throws if either fails. Set-ups run one after
        // another, so the total divided by 50 is the mean.
        auto pair = co_await (client.connect(addr, p2p::alpn_client) && accept_one(server));
        std::get<0>(pair).close(0, "done");
      }
      co_return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / setups;
    });

    const auto [one, eight] = loop.run([&]() -> awaitable<std::pair<double, double>> {
      using namespace asio::experimental::awaitable_operators;
      auto [c, s] = co_await (client.connect(addr, p2p::alpn_client) && accept_one(server));
      // Both measurements share one connection, so the eight-stream run starts on a path that has
      // already carried the first.
      const double a = co_await measure(c, s, 1, total);
      const double b = co_await measure(c, s, 8, total);
      co_return std::pair{a, b};
    }, std::chrono::seconds(600));

    std::printf("p2p_throughput over loopback, %zu MB per measurement\n", megabytes);
    std::printf("  one stream:          %8.1f MB/s\n", one);
    std::printf("  8 parallel streams:  %8.1f MB/s (total)\n", eight);
    std::printf("  connection set-up:   %8.2f ms (mean of %d, handshake confirmed both sides)\n", setup_ms, setups);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "p2p_throughput: %s\n", e.what());
    return 1;
  }
  return 0;
}
