#include "server/web_client.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/decimal.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/sleep.hpp"
#include "base/socket.hpp"
#include "base/syscall.hpp"
#include "base/text.hpp"
#include "daemon/context.hpp"
#include "core/log_targets.hpp"

namespace zezozuzizovu {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr size_t file_chunk_bytes = 65536;
// After the answer, what the client still sends is read (and dropped) for
// this long, so closing does not reset the connection under the answer.
constexpr auto linger_deadline = std::chrono::seconds(1);

using Clock = std::chrono::steady_clock;

// One connection being served. Once its request has come it is being
// answered, and no newcomer takes its place.
struct WebConnection {
  WebConnection(asio::any_io_executor strand_, tcp::socket s, asio::ip::address source_)
      : strand(std::move(strand_)), socket(std::move(s)), fd(socket.native_handle()), source(std::move(source_)) {}
  asio::any_io_executor strand;
  tcp::socket socket;  // touched on `strand` only; closed only once out of the set
  const int fd;        // valid while the connection is in the set
  const asio::ip::address source;
  std::atomic<bool> answering{false};

  // Not sent its request yet: not read, and nothing waiting to be read (a
  // request that came while the server was busy counts as sent).
  bool waiting() {
    if (answering.load()) return false;
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) < 0 || queued == 0) return true;
    answering = true;
    return false;
  }
};

class WebConnections {
 public:
  // Admits `c`, or closes it. Only a connection that has not sent its
  // request makes room, the oldest first: one from c's own source when that
  // source already has its share waiting, else any at the cap. One being
  // answered is never closed for a newcomer; with none to close, the
  // newcomer is.
  void admit(const std::shared_ptr<WebConnection>& c) {
    std::shared_ptr<WebConnection> closed;
    {
      std::lock_guard lk(mu_);
      const auto from_source = [&](const auto& p) { return p->source == c->source; };
      // Counted by the flag alone: a syscall for each would make a flood
      // cost a slot's worth of them per connection.
      const size_t waiting_here = size_t(std::count_if(
          live_.begin(), live_.end(), [&](const auto& p) { return !p->answering.load() && from_source(p); }));
      auto victim = live_.end();
      if (waiting_here >= web_max_waiting_per_source)
        victim = std::find_if(live_.begin(), live_.end(), [&](const auto& p) { return from_source(p) && p->waiting(); });
      else if (live_.size() >= web_max_connections)
        victim = std::find_if(live_.begin(), live_.end(), [](const auto& p) { return p->waiting(); });
      if (victim != live_.end()) {
        closed = std::move(*victim);
        live_.erase(victim);
      }
      if (live_.size() < web_max_connections) live_.push_back(c);
      else closed = c;
    }
    if (closed)
      asio::post(closed->strand, [closed] {
        boost::system::error_code ignored;
        closed->socket.close(ignored);
      });
  }
  void remove(const WebConnection* c) {
    std::lock_guard lk(mu_);
    std::erase_if(live_, [c](const auto& p) { return p.get() == c; });
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<WebConnection>> live_;
};

// The second white-space-separated word of the request line, or "/".
std::string request_target(std::string_view received) {
  const std::string text = base::lossy_utf8(received);
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  // Lossy text is UTF-8 throughout.
  const auto at = [&](size_t i) { return *base::utf8_next(line, i); };
  size_t word = 0;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && base::is_white_space(at(i).first)) i += at(i).second;
    if (i == line.size()) break;
    size_t end = i;
    while (end < line.size() && !base::is_white_space(at(end).first)) end += at(end).second;
    if (++word == 2) return std::string(line.substr(i, end - i));
    i = end;
  }
  return "/";
}

struct OpenFile {
  base::UniqueFd fd;
  uint64_t size = 0;
};

// The regular file at `rel` under `root`, only when what was opened really
// lies inside the directory: a symbolic link out of it is not served.
std::optional<OpenFile> open_under(const fs::path& root, const std::string& rel) {
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  // Non-blocking, so a FIFO planted in the directory does not hold the open.
  base::UniqueFd fd(::open((root / rel).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) < 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The descriptor's own path, not the name's: nothing can swap a link in
  // between the check and the read.
  const fs::path real = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd.get()), ec);
  if (ec) return std::nullopt;
  std::string prefix = canonical_root.native();
  if (!prefix.ends_with('/')) prefix += '/';
  if (!real.native().starts_with(prefix)) return std::nullopt;
  return OpenFile{std::move(fd), uint64_t(st.st_size)};
}

using IoResult = std::tuple<boost::system::error_code, size_t>;

// The operation's result, or nothing when `limit` passed first (the
// operation is then cancelled).
template <class Op>
asio::awaitable<std::optional<IoResult>> within(std::chrono::steady_clock::duration limit, Op op) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (op() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(r));
}

// Writes by the answer's one deadline.
asio::awaitable<bool> write_by(tcp::socket& socket, asio::const_buffer bytes, Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) co_return false;
  auto r = co_await within(left, [&] { return asio::async_write(socket, bytes, asio::as_tuple(asio::use_awaitable)); });
  co_return r && !std::get<0>(*r);
}

asio::awaitable<void> close_gently(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  const auto end = std::chrono::steady_clock::now() + linger_deadline;
  std::array<char, 4096> sink;
  while (!ec) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto r = co_await within(left, [&] {
      return socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    });
    if (!r) break;
    ec = std::get<0>(*r);
  }
  // The socket's owner closes it.
}

// The file's bytes, `size` of them at most; false when the client is gone
// or has not taken them by the deadline.
asio::awaitable<bool> send_file(tcp::socket& socket, const OpenFile& file, Clock::time_point deadline) {
  std::vector<char> buf(size_t(std::min<uint64_t>(file.size, file_chunk_bytes)));
  uint64_t sent = 0;
  while (sent < file.size) {
    const size_t want = size_t(std::min<uint64_t>(file.size - sent, buf.size()));
    const ssize_t n = base::retry_eintr([&] { return ::pread(file.fd.get(), buf.data(), want, off_t(sent)); });
    // A file that shrank while it was sent: the client sees a short body.
    if (n <= 0) co_return false;
    if (!co_await write_by(socket, asio::buffer(buf.data(), size_t(n)), deadline)) co_return false;
    sent += uint64_t(n);
  }
  co_return true;
}

std::pair<std::string, std::string> split_address(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) throw base::Error("invalid socket address");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.size() > 5 || port.front() == '+' || !base::parse_decimal(port, 65535))
    throw base::Error("invalid port value");
  return {host, port};
}

}  // namespace

std::string_view content_type_for(std::string_view rel) {
  const auto dot = rel.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? rel : rel.substr(dot + 1);
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "wasm") return "application/wasm";
  if (ext == "json") return "application/json";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

std::optional<std::string> requested_path(std::string_view received) {
  std::string target = request_target(received);
  target = target.substr(0, target.find('?'));
  target = target.substr(0, target.find('#'));
  for (size_t i = 0; i < target.size();) {
    const auto [c, len] = *base::utf8_next(target, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
    i += len;
  }
  const size_t first = target.find_first_not_of('/');
  std::string rel = first == std::string::npos ? std::string() : target.substr(first);
  if (rel.empty()) rel = "index.html";
  if (rel.find("..") != std::string::npos) return std::nullopt;
  // Hidden names (.git, .env) are never part of a built web client.
  for (size_t start = 0; start <= rel.size();) {
    const size_t slash = std::min(rel.find('/', start), rel.size());
    if (slash > start && rel[start] == '.') return std::nullopt;
    start = slash + 1;
  }
  return rel;
}

bool falls_back_to_index(std::string_view rel) {
  const auto slash = rel.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  return last.find('.') == std::string_view::npos && !rel.starts_with("dl/");
}

namespace {

asio::awaitable<void> serve_request(tcp::socket& socket, const fs::path& web_dir, Clock::duration limit,
                                    uint64_t rate, WebConnection* conn) {
  try {
    std::array<char, web_request_bytes> buf;
    auto r = co_await within(limit, [&] {
      return socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    });
    if (!r) co_return;  // nothing within the deadline: dropped
    auto [ec, received] = *r;
    if (ec == asio::error::eof) received = 0;
    else if (ec) co_return;
    // A peer that ended without a byte has asked for nothing: it is still
    // answered, but any newcomer may take its place.
    if (conn && received > 0) conn->answering = true;
    // One deadline for the whole answer: a reader that takes each piece
    // just in time still does not hold its connection for longer. A large
    // file earns time at a modest rate, so a big download on a busy machine
    // is not cut.
    auto deadline = Clock::now() + limit;

    auto rel = requested_path(std::string_view(buf.data(), received));
    if (!rel) {
      co_await write_by(socket, asio::buffer(web_bad_request), deadline);
      co_await close_gently(socket);
      co_return;
    }
    std::string_view status = "200 OK";
    std::string_view type;
    std::string_view cache = "no-cache";
    std::optional<OpenFile> file = open_under(web_dir, *rel);
    if (file) {
      type = content_type_for(*rel);
      // Only the file asked for is immutable: a fall-back page under
      // assets/ must not be cached for a year.
      if (rel->starts_with("assets/")) cache = web_immutable;
    } else if (falls_back_to_index(*rel) && (file = open_under(web_dir, "index.html"))) {
      type = "text/html; charset=utf-8";
    } else {
      status = "404 Not Found";
      type = "text/plain";
    }
    if (file) deadline += std::chrono::milliseconds(file->size / std::max<uint64_t>(rate / 1000, 1));
    constexpr std::string_view not_found = "not found";
    const std::string head =
        fmt::format("HTTP/1.1 {}\r\ncontent-type: {}\r\ncontent-length: {}\r\ncache-control: {}\r\nconnection: close\r\n\r\n",
                    status, type, file ? file->size : not_found.size(), cache);
    bool sent = co_await write_by(socket, asio::buffer(head), deadline);
    if (sent && file) sent = co_await send_file(socket, *file, deadline);
    else if (sent) sent = co_await write_by(socket, asio::buffer(not_found), deadline);
    if (sent) co_await close_gently(socket);
  } catch (const std::exception&) {
  }
}

}  // namespace

asio::awaitable<void> serve_static_request(tcp::socket socket, fs::path web_dir, Clock::duration deadline,
                                           uint64_t rate) {
  co_await serve_request(socket, web_dir, deadline, rate, nullptr);
}

asio::awaitable<void> serve_web_client(std::string address, fs::path web_dir) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<tcp::acceptor> acceptor;
  try {
    auto [host, port] = split_address(address);
    tcp::resolver resolver(ex);
    auto [ec, results] = co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service,
                                                         asio::as_tuple(asio::use_awaitable));
    if (ec) throw base::Error(ec.message());
    if (results.empty()) throw base::Error("could not resolve to any address");
    std::string failure;
    for (const auto& entry : results) {
      try {
        acceptor.emplace(base::listen_tcp(ex, entry.endpoint()));
        break;
      } catch (const base::Error& e) {
        failure = e.chain().back();
      }
    }
    if (!acceptor) throw base::Error(failure);
  } catch (const base::Error& e) {
    base::log::warn(log_target::local, "web server bind {}: {}", address, e.one_line());
    co_return;
  }
  base::log::info(log_target::local, "serving web client from {} at http://{}/", web_dir.string(), address);
  boost::system::error_code ec;
  const auto bound = acceptor->local_endpoint(ec);
  if (!ec && !bound.address().is_loopback())
    base::log::warn(log_target::local,
                    "web server {}: {} is not a loopback address: the web client's pages, and the tickets they "
                    "handle, travel unencrypted to anyone on the network",
                    address, bound.address().to_string());

  auto live = std::make_shared<WebConnections>();
  for (;;) {
    std::optional<tcp::socket> socket;
    try {
      socket.emplace(co_await base::accept_tcp(*acceptor));
    } catch (const std::exception&) {
    }
    if (!socket) {
      co_await base::sleep_for(web_accept_pause);
      continue;
    }
    auto strand = asio::make_strand(ex);
    // From here the socket is touched on the connection's strand only.
    boost::system::error_code peer_ec;
    const auto peer = socket->remote_endpoint(peer_ec);
    if (peer_ec) continue;  // already gone
    auto conn = std::make_shared<WebConnection>(strand, std::move(*socket), peer.address());
    live->admit(conn);
    asio::co_spawn(
        strand,
        [conn, web_dir, live]() mutable -> asio::awaitable<void> {
          struct Release {
            std::shared_ptr<WebConnections> live;
            const WebConnection* conn;
            ~Release() { live->remove(conn); }
          } release{live, conn.get()};
          co_await serve_request(conn->socket, web_dir, web_io_deadline, web_min_answer_rate, conn.get());
        },
        asio::detached);
  }
}

}  // namespace zezozuzizovu
