// `fl-probe pipe`: TCP pipes over the control socket.
//   forward PORTFILE   relays one local TCP connection (its port written to
//                      PORTFILE) through a pipe; prints "closed REASON"
//   stall SECONDS      opens a pipe, stops reading for SECONDS, then counts
//                      what arrives in one more second; prints "ok BYTES"
//   flood              sends without end until the daemon closes the pipe;
//                      prints "closed REASON"
//   drain OUTFILE      opens a pipe and closes its side at once; writes
//                      what still arrives to OUTFILE; prints "closed REASON"
//   many               eight pipes to an echo server, the ninth refused, an
//                      id in use, reuse after close; prints "ok" or what failed
#include <utility>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "base/error.hpp"
#include "base/sleep.hpp"
#include "base/socket.hpp"
#include "client/client.hpp"
#include "core/state_home.hpp"
#include "probe.hpp"
#include "proto/reply.hpp"
#include "proto/request.hpp"

namespace zezozuzizovu::probe {

namespace asio = boost::asio;
namespace proto = ferrowlight_proto;
namespace vm = ferrowlight_proto::viewer_message;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

namespace {

asio::awaitable<void> send(DaemonConnection& conn, const proto::Request& request) {
  co_await send_request(conn, request);
}

// The next pipe message, passing over everything else.
asio::awaitable<proto::ViewerMessage> next_pipe_message(DaemonConnection& conn) {
  for (;;) {
    ReceivedMessage m = co_await read_daemon_message(conn);
    proto::Reply r = decode_daemon_reply(m);
    if (auto* o = std::get_if<vm::PipeOpened>(&r)) co_return *o;
    if (auto* d = std::get_if<vm::PipeData>(&r)) co_return std::move(*d);
    if (auto* c = std::get_if<vm::PipeClosed>(&r)) co_return std::move(*c);
  }
}

std::string reason_of(const vm::PipeClosed& c) { return c.reason.value_or("(no reason)"); }

asio::awaitable<DaemonConnection> connect(const std::string& sock) {
  StateHome home;
  home.home = std::filesystem::path(sock).parent_path();
  co_return co_await connect_daemon(home);
}

asio::awaitable<int> forward(std::string sock, std::string host, uint16_t port, std::string port_file) {
  auto ex = co_await asio::this_coro::executor;
  auto acceptor = base::listen_tcp(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::ofstream(port_file) << acceptor.local_endpoint().port() << "\n";
  tcp::socket local = co_await base::accept_tcp(acceptor);
  DaemonConnection conn = co_await connect(sock);
  {
    const proto::Request request = proto::request::PipeOpen{port, 1, host};  // named: g++ 12 frees temporaries in co_await twice
    co_await send(conn, request);
  }
  bool done = false;
  std::string result;
  // Local to pipe in a task of its own; pipe to local here.
  asio::co_spawn(
      ex,
      [&]() -> asio::awaitable<void> {
        std::vector<uint8_t> buf(65536);
        for (;;) {
          auto [ec, n] = co_await local.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          if (done) co_return;
          if (ec || n == 0) {
            {
              const proto::Request request = proto::request::PipeClose{1};  // named: g++ 12 frees temporaries in co_await twice
              co_await send(conn, request);
            }
            co_return;
          }
          {
            const proto::Request request = proto::request::PipeData{1, std::vector<uint8_t>(buf.begin(), buf.begin() + long(n))};  // named: g++ 12 frees temporaries in co_await twice
            co_await send(conn, request);
          }
        }
      },
      asio::detached);
  for (;;) {
    auto m = co_await next_pipe_message(conn);
    if (auto* d = std::get_if<vm::PipeData>(&m)) {
      co_await asio::async_write(local, asio::buffer(d->data), asio::as_tuple(asio::use_awaitable));
    } else if (auto* c = std::get_if<vm::PipeClosed>(&m)) {
      result = reason_of(*c);
      break;
    }
  }
  done = true;
  boost::system::error_code ignored;
  local.close(ignored);
  std::printf("closed %s\n", result.c_str());
  co_return 0;
}

asio::awaitable<int> stall(std::string sock, std::string host, uint16_t port, int seconds) {
  DaemonConnection conn = co_await connect(sock);
  {
    const proto::Request request = proto::request::PipeOpen{port, 1, host};  // named: g++ 12 frees temporaries in co_await twice
    co_await send(conn, request);
  }
  auto first = co_await next_pipe_message(conn);
  if (auto* c = std::get_if<vm::PipeClosed>(&first)) {
    std::printf("closed %s\n", reason_of(*c).c_str());
    co_return 1;
  }
  std::printf("opened\n");
  std::fflush(stdout);
  co_await base::sleep_for(std::chrono::seconds(seconds));
  // Reading again: the pipe still carries the remote's bytes.
  size_t bytes = 0;
  const auto end = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < end) {
    auto m = co_await next_pipe_message(conn);
    if (auto* d = std::get_if<vm::PipeData>(&m)) bytes += d->data.size();
    if (auto* c = std::get_if<vm::PipeClosed>(&m)) {
      std::printf("closed %s\n", reason_of(*c).c_str());
      co_return 1;
    }
  }
  std::printf("ok %zu\n", bytes);
  co_return 0;
}

asio::awaitable<int> flood(std::string sock, std::string host, uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  DaemonConnection conn = co_await connect(sock);
  {
    const proto::Request request = proto::request::PipeOpen{port, 1, host};  // named: g++ 12 frees temporaries in co_await twice
    co_await send(conn, request);
  }
  auto first = co_await next_pipe_message(conn);
  if (!std::holds_alternative<vm::PipeOpened>(first)) {
    std::printf("error not opened\n");
    co_return 1;
  }
  // The socket carries both directions; the writes go on in a task of
  // their own so that the answer is read while they are held back.
  bool stop = false;
  size_t sent = 0;
  auto writer = std::make_shared<DaemonConnection>(std::move(conn));
  asio::co_spawn(
      ex,
      [&, writer]() -> asio::awaitable<void> {
        const std::vector<uint8_t> chunk(65536, 'x');
        while (!stop) {
          try {
            {
              const proto::Request request = proto::request::PipeData{1, chunk};  // named: g++ 12 frees temporaries in co_await twice
              co_await send(*writer, request);
            }
          } catch (const std::exception&) {
            co_return;
          }
          sent += chunk.size();
        }
      },
      asio::detached);
  for (;;) {
    auto m = co_await next_pipe_message(*writer);
    if (auto* c = std::get_if<vm::PipeClosed>(&m)) {
      stop = true;
      std::printf("closed %s\n", reason_of(*c).c_str());
      std::fprintf(stderr, "sent %zu bytes\n", sent);
      co_return 0;
    }
  }
}

asio::awaitable<int> drain(std::string sock, std::string host, uint16_t port, std::string out_file) {
  DaemonConnection conn = co_await connect(sock);
  {
    const proto::Request request = proto::request::PipeOpen{port, 1, host};  // named: g++ 12 frees temporaries in co_await twice
    co_await send(conn, request);
  }
  auto first = co_await next_pipe_message(conn);
  if (auto* c = std::get_if<vm::PipeClosed>(&first)) {
    std::printf("error not opened: %s\n", reason_of(*c).c_str());
    co_return 1;
  }
  {
    const proto::Request request = proto::request::PipeClose{1};  // named: g++ 12 frees temporaries in co_await twice
    co_await send(conn, request);
  }
  std::ofstream out(out_file, std::ios::binary);
  for (;;) {
    auto m = co_await next_pipe_message(conn);
    if (auto* d = std::get_if<vm::PipeData>(&m))
      out.write(reinterpret_cast<const char*>(d->data.data()), std::streamsize(d->data.size()));
    if (auto* c = std::get_if<vm::PipeClosed>(&m)) {
      out.close();
      std::printf("closed %s\n", reason_of(*c).c_str());
      co_return 0;
    }
  }
}

// Built outside the coroutines: g++ 12 rejects braced lists in them.
proto::Request greeting(uint32_t id) {
  return proto::request::PipeData{id, std::vector<uint8_t>{'p', uint8_t('0' + id)}};
}
std::vector<std::pair<proto::request::PipeOpen, std::string>> refusals(const std::string& host, uint16_t port) {
  return {{{port, 9, host}, "too many pipes open"}, {{port, 1, host}, "pipe id in use"}};
}

asio::awaitable<int> many(std::string sock, std::string host, uint16_t port) {
  DaemonConnection conn = co_await connect(sock);
  std::map<uint32_t, int> opened;
  // Data right behind the open waits for the connection and arrives first.
  for (uint32_t id = 1; id <= 8; ++id) {
    {
      const proto::Request request = proto::request::PipeOpen{port, id, host};  // named: g++ 12 frees temporaries in co_await twice
      co_await send(conn, request);
    }
    {
      const proto::Request request = greeting(id);
      co_await send(conn, request);
    }
  }
  std::map<uint32_t, std::string> echoed;
  while (opened.size() < 8 || echoed.size() < 8) {
    auto m = co_await next_pipe_message(conn);
    if (auto* o = std::get_if<vm::PipeOpened>(&m)) opened[o->pipe_id] = 1;
    if (auto* d = std::get_if<vm::PipeData>(&m)) echoed[d->pipe_id] += std::string(d->data.begin(), d->data.end());
    if (auto* c = std::get_if<vm::PipeClosed>(&m)) {
      std::printf("error pipe %u closed: %s\n", c->pipe_id, reason_of(*c).c_str());
      co_return 1;
    }
  }
  for (auto& [id, text] : echoed)
    if (text != std::string("p") + char('0' + id)) {
      std::printf("error pipe %u echoed %s\n", id, text.c_str());
      co_return 1;
    }
  const auto refused = refusals(host, port);
  for (const auto& [open, want] : refused) {
    const proto::Request request = open;
    co_await send(conn, request);
    auto m = co_await next_pipe_message(conn);
    auto* c = std::get_if<vm::PipeClosed>(&m);
    if (!c || c->pipe_id != open.pipe_id || reason_of(*c) != want) {
      std::printf("error pipe %u: wanted \"%s\"\n", open.pipe_id, want.c_str());
      co_return 1;
    }
  }
  // Closed by us, the echo server ends too: the pipe finishes without a
  // reason and its id and place are free again.
  {
    const proto::Request request = proto::request::PipeClose{1};  // named: g++ 12 frees temporaries in co_await twice
    co_await send(conn, request);
  }
  for (;;) {
    auto m = co_await next_pipe_message(conn);
    if (auto* c = std::get_if<vm::PipeClosed>(&m)) {
      if (c->pipe_id != 1 || c->reason) {
        std::printf("error pipe %u closed: %s\n", c->pipe_id, reason_of(*c).c_str());
        co_return 1;
      }
      break;
    }
  }
  {
    const proto::Request request = proto::request::PipeOpen{port, 1, host};  // named: g++ 12 frees temporaries in co_await twice
    co_await send(conn, request);
  }
  auto m = co_await next_pipe_message(conn);
  if (!std::holds_alternative<vm::PipeOpened>(m)) {
    std::printf("error pipe 1 not reopened\n");
    co_return 1;
  }
  std::printf("ok\n");
  co_return 0;
}

}  // namespace

int pipe_main(const std::vector<std::string>& args) {
  // fl-probe pipe SOCK MODE HOST PORT [ARG]
  const std::string& sock = args[2];
  const std::string& mode = args[3];
  const std::string& host = args[4];
  const auto port = uint16_t(std::stoul(args[5]));
  asio::io_context io;
  std::future<int> fut;
  if (mode == "forward" && args.size() >= 7) fut = asio::co_spawn(io, forward(sock, host, port, args[6]), asio::use_future);
  else if (mode == "stall" && args.size() >= 7) fut = asio::co_spawn(io, stall(sock, host, port, std::stoi(args[6])), asio::use_future);
  else if (mode == "drain" && args.size() >= 7) fut = asio::co_spawn(io, drain(sock, host, port, args[6]), asio::use_future);
  else if (mode == "flood") fut = asio::co_spawn(io, flood(sock, host, port), asio::use_future);
  else if (mode == "many") fut = asio::co_spawn(io, many(sock, host, port), asio::use_future);
  else return 2;
  // The detached tasks may outlive the answer; the answer is what counts.
  while (fut.wait_for(0s) != std::future_status::ready && io.run_one()) {
  }
  int status = fut.get();
  std::fflush(stdout);
  return status;
}

}  // namespace zezozuzizovu::probe
