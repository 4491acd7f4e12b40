#include "daemon/peer.hpp"

#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/endpoint_addr.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "daemon/byte_stream.hpp"
#include "p2p/daemon_endpoint.hpp"
#include "core/log_targets.hpp"
#include "daemon/context.hpp"

namespace zezozuzizovu {

namespace asio = boost::asio;

namespace {

class PeerSource final : public ByteSource {
 public:
  explicit PeerSource(p2p::RecvStream s) : s_(std::move(s)) {}
  asio::awaitable<size_t> read_some(std::span<uint8_t> buf) override { return s_.read_some(buf); }
  void stop() override { s_.stop(0); }

 private:
  p2p::RecvStream s_;
};

class PeerSink final : public ByteSink {
 public:
  explicit PeerSink(p2p::SendStream s) : s_(std::move(s)) {}
  asio::awaitable<void> write_all(std::span<const uint8_t> data) override { return s_.write_all(data); }
  asio::awaitable<void> finish() override { return s_.finish(); }

 private:
  p2p::SendStream s_;
};

asio::awaitable<ByteStream> open_stream(p2p::Connection conn) {
  p2p::BiStream s;
  try {
    s = co_await conn.open_bi();
  } catch (const base::Error& e) {
    throw e.context("open_bi");
  } catch (const std::exception& e) {
    throw base::Error(std::vector<std::string>{"open_bi", e.what()});
  }
  co_return wrap_stream(std::move(s));
}

}  // namespace

ByteStream wrap_stream(p2p::BiStream stream) {
  return {std::make_unique<PeerSource>(std::move(stream.recv)), std::make_unique<PeerSink>(std::move(stream.send))};
}

StreamOpener open_endpoint_stream(p2p::Connection conn) {
  return [conn] { return open_stream(conn); };
}

p2p::Endpoint bind_endpoint(const asio::any_io_executor& ex, const std::optional<std::string>& relay_url,
                            const IdentitySecret& secret) {
  p2p::EndpointOptions options = p2p::daemon_endpoint_options(secret.seed(), relay_url);
  p2p::Endpoint endpoint =
      base::with_context("binding the peer-to-peer endpoint", [&] { return p2p::Endpoint::bind(ex, options); });
  base::log::info(log_target::daemon, "endpoint id {}", p2p::endpoint_id_to_string(endpoint.id()));
  // There are no relay connections here: the endpoint is reachable at its
  // direct addresses as soon as it is bound, and those are what it is
  // online via.
  std::vector<std::string> direct;
  for (const auto& a : endpoint.addr().direct_addresses) direct.push_back(base::socket_addr_to_string(a));
  base::log::info(log_target::daemon, "online via {}", direct);
  return endpoint;
}

// A peer that needs no credentials to fail a handshake or to leave before
// its control stream can repeat either at will: a few lines per source, and
// then a count.
namespace {
base::log::Repeats& peer_warnings() {
  static base::log::Repeats repeats;
  return repeats;
}
}  // namespace

asio::awaitable<void> serve_incoming(p2p::Incoming incoming, std::shared_ptr<DaemonContext> context) {
  p2p::Connection conn;
  const std::string source = p2p::source_text(incoming.remote_address());
  try {
    conn = co_await incoming.complete();
  } catch (const std::exception& e) {
    if (peer_warnings().admit(log_target::daemon, source))
      base::log::warn(log_target::daemon, "incoming connection failed: {}", e.what());
    co_return;
  }
  context->add_live_connection(conn);
  const std::string label = p2p::peer_label(conn.remote_id());

  if (conn.alpn() == p2p::alpn_ssh && context->serve_ssh) {
    // Every stream is an SSH session of its own; nobody waits for them.
    const std::string ssh_label = p2p::ssh_peer_label(conn.remote_id());
    for (;;) {
      p2p::BiStream stream;
      try {
        stream = co_await conn.accept_bi();
      } catch (const std::exception&) {
        break;
      }
      asio::co_spawn(asio::make_strand(context->runtime), context->serve_ssh(wrap_stream(std::move(stream)), ssh_label, context),
                     asio::detached);
    }
    forget_connection(*context, conn);
    co_return;
  }
  if (conn.alpn() == p2p::alpn_ssh) {
    // No SSH server in this build: refuse openly rather than leave the
    // peer waiting on a connection nobody serves.
    base::log::info(log_target::daemon, "ssh {}: refused: {}", p2p::ssh_peer_label(conn.remote_id()), ssh_missing);
    conn.close(p2p::close_rejected, fmt::format("{}{}", p2p::reason_rejected_prefix, ssh_missing));
    forget_connection(*context, conn);
    co_return;
  }

  p2p::BiStream control;
  try {
    control = co_await conn.accept_bi();
  } catch (const std::exception& e) {
    if (peer_warnings().admit(log_target::daemon, source))
      base::log::warn(log_target::daemon, "viewer {}: no control stream: {}", label, e.what());
    forget_connection(*context, conn);
    co_return;
  }
  auto [reader, writer] = wrap_stream(std::move(control));
  ViewerConnection vc{origin::Peer{}, label, std::nullopt, std::move(reader), std::move(writer),
                      open_endpoint_stream(conn), context};
  std::optional<std::string> refusal = co_await context->serve_connection(std::move(vc));
  if (refusal) conn.close(p2p::close_rejected, fmt::format("{}{}", p2p::reason_rejected_prefix, *refusal));
  else conn.close(p2p::close_ok, p2p::reason_bye);
  forget_connection(*context, conn);
}

}  // namespace zezozuzizovu
