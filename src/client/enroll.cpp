/*
 * Enrolls SSH clients and carries SSH traffic over a peer-to-peer connection. `cmd_enroll` has two
 * ways: with a public key it obtains a certificate, from the daemon or by signing locally, and
 * prints a script; without one it asks the daemon for a ticket command and prints instructions for
 * the client machine. `cmd_ssh_proxy` is independent of both: it dials an endpoint id and copies
 * standard input and output through one stream until a direction ends.
 */
#include "client/enroll.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/text.hpp"
#include "core/helpers.hpp"
#include "core/identity.hpp"
#include "core/replies.hpp"
#include "client/client.hpp"
#include "core/identity_key.hpp"
#include "p2p/endpoint.hpp"
#include "proto/access_level.hpp"
#include "proto/records.hpp"
#include "proto/reply.hpp"
#include "proto/ticket.hpp"
#include "ssh/ca.hpp"
#include "ssh/enroll.hpp"

namespace zezozuzizovu {

namespace asio = boost::asio;
namespace proto = ferrowlight_proto;

namespace {

// 32768 bytes for each direction; sending and receiving have a buffer of their own.
constexpr size_t proxy_read_bytes = 32 * 1024;

// Accepts either a path or the key itself. Anything that exists under that name is read as a file.
// A failing lookup counts as key text too, which covers a key too long to be a file name; a
// mistyped path therefore goes on as key text as well.
std::string read_key_text(const std::string& arg) {
  std::error_code ec;
  const auto st = std::filesystem::status(arg, ec);
  if (ec || !std::filesystem::exists(st)) return arg;  // no such file: the argument is the key itself
  std::ifstream in(arg, std::ios::binary);
  if (!in) throw base::Error({fmt::format("reading {}", arg), base::os_error_text(errno)});
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The local host name the way the daemon reads it, for signing offline.
std::string local_host_name() {
  // The file normally ends in a newline, so the text is trimmed: "box\n" gives "box".
  std::ifstream in("/etc/hostname");
  if (!in) return "localhost";
  std::ostringstream s;
  s << in.rdbuf();
  return std::string(base::trim_white_space(s.str()));
}

// Gets a certificate for one public key and prints the enrollment script. Both ways of signing use
// the same key line, label, role, lifetime and relay, and end in the same `enrollment_script`
// call.
asio::awaitable<void> enroll_with_key(const StateHome& home, const commands::Enroll& cmd) {
  const std::string text = read_key_text(*cmd.pubkey);
  std::string line;
  std::istringstream lines(text);
  // Takes the first line that is not blank and ignores the rest. `getline` removes only the
  // newline, so the carriage return of a Windows text file is dropped by hand.
  for (std::string l; std::getline(lines, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!base::trim_white_space(l).empty()) {
      line = base::trim_white_space(l);
      break;
    }
  }
  std::string label;
  if (cmd.id) {
    label = *cmd.id;
  } else {
    // A public key line reads type, key, comment, so the third word serves as the label:
    // `ssh-ed25519 AAAA me@box` gives `me@box`. Only the first word of a longer comment is used,
    // and without a comment the label is `client_label()` plus `-key`.
    std::istringstream words(line);
    std::string w1, w2, w3;
    words >> w1 >> w2 >> w3;
    label = !w3.empty() ? w3 : fmt::format("{}-key", client_label());
  }
  const auto role = cmd.read_only ? proto::AccessLevel::ReadOnly : proto::AccessLevel::ReadWrite;

  std::optional<proto::IssuedCert> cert;
  std::optional<DaemonConnection> conn;
  // Only connecting is inside the try. Once a daemon has answered, a refusal or a broken exchange
  // is thrown to the caller and does not lead to local signing.
  try {
    conn.emplace(co_await connect_daemon(home));
  } catch (const base::Error&) {
    // No daemon: the certificate is signed here with the same key.
  }
  if (conn) {
    const proto::Request request = proto::request::EnrollSshKey{role, cmd.ttl_days, line, label, cmd.relay};
    co_await send_request(*conn, request);
    ReceivedMessage message = co_await next_reply_within(*conn);
    proto::Reply reply = decode_daemon_reply(message);
    auto* issued = std::get_if<proto::reply::SshCert>(&reply);
    if (!issued) throw reply_to_error(std::move(reply));
    // Copied out because `reply`, which `issued` points into, ends with this block.
    cert = *issued->cert;
  } else {
    IdentitySecret secret = load_identity_key(home);
    ssh::SshCa ca = ssh::build_ssh_ca(secret, local_host_name(), program_name());
    cert = ssh::issue_user_cert(ca, line, label, cmd.read_only, cmd.ttl_days, cmd.relay);
  }
  print_stdout(ssh::enrollment_script(*cert, cmd.json));
}

// Unlike `enroll_with_key` this cannot work without a daemon, so a failed connection is an error.
// The relay and the lifetime are checked before connecting. The daemon gets the parsed number,
// while the printed text repeats the lifetime as the user typed it.
asio::awaitable<void> enroll_by_scp(const StateHome& home, const commands::Enroll& cmd) {
  if (cmd.relay == "none") throw base::Error("the scp flow needs a relay; pass a public key to enroll offline instead");
  const uint64_t ttl = parse_ttl(cmd.ttl);
  DaemonConnection conn = co_await connect_daemon(home);
  const auto role = cmd.read_only ? proto::AccessLevel::ReadOnly : proto::AccessLevel::ReadWrite;
  const proto::Request request = proto::request::SshEnrollTicket{role, ttl, cmd.relay};
  co_await send_request(conn, request);
  ReceivedMessage message = co_await next_reply_within(conn);
  proto::Reply reply = decode_daemon_reply(message);
  auto* scp = std::get_if<proto::reply::SshEnrollCommand>(&reply);
  if (!scp) throw reply_to_error(std::move(reply));
  print_stdout(scp_flow_text(cmd.ttl, cmd.read_only, scp->command, scp->machine));
}

}  // namespace

// The backslashes in the sed line pass through two layers. The C++ literal prints `1i\\\nInclude`;
// the shell's $'…' quoting then turns that into `1i\`, a line break and the Include line, which is
// the form sed's insert command takes. The line belongs at the top because an Include placed after
// a Host block applies only to that block.
std::string scp_flow_text(std::string_view ttl, bool read_only, std::string_view command, std::string_view machine) {
  return fmt::format(
      "# Run this on the client machine within {} ({}):\n{}\n"
      "# Then, once per client, put `{}` at the top of ~/.ssh/config:\n"
      "#     sed -i.bak $'1i\\\\\\nInclude ~/.ssh/ferrowlight/*/config' ~/.ssh/config\n"
      "# and connect:   ssh {}.ferrowlight     (delete ~/.ssh/ferrowlight/{} before enrolling this machine again)\n",
      ttl, read_only ? "read-only" : "read/write", command, ssh::include_line, machine, machine);
}

// `cmd` is owned by this frame, so both helpers can take it by reference across their suspensions.
asio::awaitable<void> cmd_enroll(const StateHome& home, commands::Enroll cmd) {
  if (cmd.pubkey) co_return co_await enroll_with_key(home, cmd);
  co_await enroll_by_scp(home, cmd);
}

// The id is parsed before anything is opened, and the parser's reason is added to the error.
// `endpoint` and `conn` are locals here, so they live as long as the copying below.
asio::awaitable<void> cmd_ssh_proxy(std::string endpoint_id) {
  using namespace asio::experimental::awaitable_operators;
  std::string why;
  const std::string id_text(base::trim_white_space(endpoint_id));
  auto id = p2p::parse_endpoint_id(id_text, &why);
  if (!id) throw base::Error({"not an endpoint id", why});
  auto ex = co_await asio::this_coro::executor;
  p2p::EndpointOptions options;
  options.secret = p2p::random_secret_key();  // never the machine's identity
  p2p::Endpoint endpoint = p2p::Endpoint::bind(ex, options);
  p2p::EndpointAddr addr;
  addr.id = *id;
  p2p::Connection conn;
  try {
    conn = co_await endpoint.connect(addr, p2p::alpn_ssh);
  } catch (const base::Error& e) {
    throw e.context(fmt::format("dialling {} over {}", endpoint_id, p2p::transport_name));
  }
  p2p::BiStream stream = co_await conn.open_bi();

  asio::posix::stream_descriptor in(ex), out(ex);
  boost::system::error_code ec;
  // A stream_descriptor closes what it holds when destroyed. Giving it duplicates leaves
  // descriptors 0 and 1 open for the rest of the process, and the close-on-exec flag keeps the
  // copies out of any program started later.
  in.assign(::fcntl(0, F_DUPFD_CLOEXEC, 0), ec);
  if (ec) throw base::Error({"reading standard input", ec.message()});
  out.assign(::fcntl(1, F_DUPFD_CLOEXEC, 0), ec);
  if (ec) throw base::Error({"writing standard output", ec.message()});

  // Each direction ends with its failure as a value: `||` ends at the first
  // direction that returns, while a thrown one would leave it waiting on
  // the other (standard input, say, long after the daemon has gone).
  auto up = [&]() -> asio::awaitable<std::exception_ptr> {
    try {
      std::vector<uint8_t> buf(proxy_read_bytes);
      for (;;) {
        boost::system::error_code rec;
        // `redirect_error` delivers the error as a value, so end of input can leave the loop
        // normally and reach `finish` below, while other errors are thrown with a description.
        const size_t n = co_await in.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, rec));
        if (rec == asio::error::eof || (!rec && n == 0)) break;
        if (rec) throw base::Error({"reading standard input", rec.message()});
        // Sends only the `n` bytes just read: after a read of 100, the other 32668 bytes of the
        // buffer stay out. The next read starts when this write is done, so input is not taken in
        // faster than the stream accepts it.
        co_await stream.send.write_all(std::span<const uint8_t>(buf.data(), n));
      }
      co_await stream.send.finish();
    } catch (const base::Error& e) {
      co_return std::make_exception_ptr(base::Error(fmt::format("sending to the daemon: {}", e.one_line())));
    }
    co_return nullptr;
  };
  auto down = [&]() -> asio::awaitable<std::exception_ptr> {
    try {
      std::vector<uint8_t> buf(proxy_read_bytes);
      for (;;) {
        const size_t n = co_await stream.recv.read_some(buf);
        // Zero bytes mean that the daemon has ended its side, which is a normal finish and not an
        // error.
        if (n == 0) break;
        boost::system::error_code wec;
        // `async_write` continues until all `n` bytes are written or an error occurs; a single
        // write could stop short and lose part of the data when the buffer is reused.
        co_await asio::async_write(out, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, wec));
        if (wec) throw base::Error({"writing standard output", wec.message()});
      }
    } catch (const base::Error& e) {
      co_return std::make_exception_ptr(base::Error(fmt::format("the daemon's side ended: {}", e.one_line())));
    }
    co_return nullptr;
  };
  // `up` and `down` are named lambdas on purpose of lifetime: their coroutines reach the captures
  // through these objects, which must exist until both have stopped.
  auto ended = co_await (up() || down());
  // Both alternatives of the variant hold the same type, so one visitor serves either direction. A
  // null pointer means that the direction ended normally; otherwise the message inside already
  // says which side failed.
  std::exception_ptr failure = std::visit([](std::exception_ptr& e) { return e; }, ended);
  // A failed direction leaves connection and endpoint to be dropped.
  if (failure) std::rethrow_exception(failure);
  // Reached only after a normal end. The connection is closed with its code and reason first,
  // while the endpoint that carries it is still open.
  conn.close(p2p::close_ok, p2p::reason_done);
  co_await endpoint.close();
}

}  // namespace zezozuzizovu
