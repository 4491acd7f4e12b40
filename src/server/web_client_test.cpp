/*
 * Tests the static web server from both ends: table-driven checks of the pure functions that turn
 * a request into a path, a content type or a fall-back, and one end-to-end run over a real
 * loopback socket. In that run a reader thread takes a large file slowly while the server
 * coroutine runs on a separate loop. The test thread times the coroutine through a future, then
 * stops the reader and cleans up before it judges the result.
 */
#include "server/web_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/socket.hpp"
#include "p2p/test_util.hpp"

namespace zezozuzizovu {
namespace {

TEST(WebClient, TheRequestLineGivesThePathOrARefusal) {
  struct Case {
    std::string received;
    std::optional<std::string> rel;
  };
  // Percent escapes are not decoded, so "%2e%2e" stays a literal file name and passes the ".."
  // check. A byte that is not UTF-8 comes back as U+FFFD. The case with an embedded NUL passes its
  // length, 29, because a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "index.html"},
      {"GET /assets/app-1234.js?v=2 HTTP/1.1\r\n", "assets/app-1234.js"},
      {"GET /a#frag?x HTTP/1.1\r\n", "a"},
      {"GET ///x.css HTTP/1.1\r\n", "x.css"},
      {"POST /index.html HTTP/1.1\r\n\r\nbody", "index.html"},
      {"GET", "index.html"},
      {"", "index.html"},
      {"GET\t \u3000/tabbed.js\u2003HTTP/1.1", "tabbed.js"},
      {"GET /%2e%2e/etc/passwd HTTP/1.1", "%2e%2e/etc/passwd"},
      {"GET /caf\xc3\xa9 HTTP/1.1", "caf\xc3\xa9"},
      {"GET /bad\xff HTTP/1.1", "bad\xef\xbf\xbd"},
      // The first line only: a cut request line is what it is.
      {"GET /ass", "ass"},
      {"GET /../etc/passwd HTTP/1.1", std::nullopt},
      {"GET /a..b HTTP/1.1", std::nullopt},
      {"GET /.git/config HTTP/1.1", std::nullopt},
      {"GET /assets/.hidden.js HTTP/1.1", std::nullopt},
      {std::string("GET /index.html\0.png HTTP/1.1", 29), std::nullopt},
      {"GET /a\x01 HTTP/1.1", std::nullopt},
      {"GET /a\x7f HTTP/1.1", std::nullopt},
      {"GET /a\xc2\x85z HTTP/1.1", "a"},  // U+0085 is white space: the target ends there
      {"GET /a\xc2\x9b HTTP/1.1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(requested_path(c.received), c.rel) << c.received;
}

TEST(WebClient, ContentTypesComeFromTheTextAfterTheLastDot) {
  // Matching is case-sensitive, and a name without a dot is taken whole as its extension, which is
  // why "js" is a script and "noext" is not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.js", "text/javascript"},      {"a.mjs", "text/javascript"},   {"a.css", "text/css"},
      {"a.svg", "image/svg+xml"},       {"a.png", "image/png"},         {"a.b.html", "text/html; charset=utf-8"},
      {"a.wasm", "application/wasm"},   {"a.json", "application/json"}, {"a.woff2", "font/woff2"},
      {"x.PNG", "application/octet-stream"}, {"noext", "application/octet-stream"},
      {"js", "text/javascript"},        {"a.", "application/octet-stream"},
  };
  for (const auto& [rel, type] : cases) EXPECT_EQ(content_type_for(rel), type) << rel;
}

// A dot counts in the last segment only, so "v1.2/route" falls back, and "assets/" does too since
// its last segment is empty. "dl" lacks the slash of the excluded prefix.
TEST(WebClient, OnlyDotlessLastSegmentsOutsideDlFallBack) {
  EXPECT_TRUE(falls_back_to_index("sessions/42"));
  EXPECT_TRUE(falls_back_to_index("assets/"));
  EXPECT_TRUE(falls_back_to_index("v1.2/route"));
  EXPECT_FALSE(falls_back_to_index("assets/missing.css"));
  EXPECT_FALSE(falls_back_to_index("dl/latest"));
  EXPECT_TRUE(falls_back_to_index("dl"));
}

// A reader that takes each piece of a large answer well within any
// deadline still loses the connection once the answer as a whole is late.
TEST(WebClient, AnAnswerHasOneDeadlineForItsWholeBody) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  const auto dir = std::filesystem::temp_directory_path() / ("fl-web-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The enclosing block closes the stream, so all 32 MiB are flushed before the server opens the
    // file.
    std::ofstream big(dir / "big.wasm", std::ios::binary);
    const std::string block(1 << 20, 'w');
    for (int i = 0; i < 32; ++i) big << block;
  }
  p2p::testing::Loop loop;
  // Port 0 lets the kernel pick a free port. Listening starts before the reader does, so its
  // connect is not refused even if the accept has not run yet.
  auto acceptor = base::listen_tcp(loop.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const uint16_t port = acceptor.local_endpoint().port();

  // 16 KiB every 100 ms: each 64 KiB write of the server is taken in well
  // under the one-second deadline, the whole file would take minutes.
  std::atomic<size_t> received{0};
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Without a small receive buffer the kernel could absorb much of the file and hide the reader's
  // slowness. It is set before connecting, when the window is negotiated.
  int small = 16384;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::thread reader([&] {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) return;
    const std::string request = "GET /big.wasm HTTP/1.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return;
    std::vector<char> buf(16384);
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      received += size_t(n);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  const auto start = std::chrono::steady_clock::now();
  auto served = asio::co_spawn(
      loop.executor(),
      [&]() -> asio::awaitable<void> {
        tcp::socket socket = co_await base::accept_tcp(acceptor);
        // The file earns 32 ms: the deadline stays about a second.
        co_await serve_static_request(std::move(socket), dir, std::chrono::seconds(1), uint64_t(1) << 30);
      },
      asio::use_future);
  // The wait is bounded, so a server that never gives up fails the test instead of hanging it.
  const bool ended = served.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - start;
  ::shutdown(fd, SHUT_RDWR);
  // The shutdown wakes a reader blocked in recv, so this join returns. The descriptor is closed
  // only afterwards, while no thread uses it.
  reader.join();
  ::close(fd);
  std::filesystem::remove_all(dir);
  // Asserted after the join and the removal: an early return with the thread still joinable would
  // terminate the process.
  ASSERT_TRUE(ended) << "the slow reader still held its connection after 5 s (" << received.load() << " bytes read)";
  // About one second is expected, since a cut answer skips the lingering close.
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_GT(received.load(), size_t(65536)) << "the reader took nothing: the test's reader is too slow";
}

}  // namespace
}  // namespace zezozuzizovu
