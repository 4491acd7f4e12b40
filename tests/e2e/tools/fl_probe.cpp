// A client of the daemon for the end-to-end tests: it dials the daemon's
// QUIC endpoint as a browser would (ticket, credential, passkey) and drives
// TCP pipes over the control socket. Results go to standard output, one
// word first ("ok", "rejected:", "error", "closed"), so scripts can check them.
#include <utility>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/codec.hpp"
#include "base/error.hpp"
#include "daemon/byte_stream.hpp"
#include "daemon/carried.hpp"
#include "daemon/peer.hpp"
#include "p2p/endpoint.hpp"
#include "proto/access_level.hpp"
#include "proto/reply.hpp"
#include "proto/ticket.hpp"
#include "server/test_util.hpp"
#include "probe.hpp"

namespace zezozuzizovu::probe {

namespace asio = boost::asio;
namespace proto = ferrowlight_proto;
using Bytes = std::vector<uint8_t>;

// Each byte becomes two digits with a leading zero, so 0x0a gives "0a" and from_hex can read the
// text back in pairs.
std::string to_hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

Bytes from_hex(std::string_view h) {
  Bytes out;
  // Testing i + 1 against the size keeps the unsigned arithmetic from wrapping on empty text.
  // "0aff" is read as "0a" then "ff" and gives the bytes 10 and 255.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw base::errorf("reading {}", path);
  std::stringstream ss;
  ss << in.rdbuf();
  // Files written by a shell usually end in a newline, which would otherwise become part of the
  // ticket or hex text. Only trailing newlines and spaces go; an empty file gives an empty string.
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A link as `ticket` prints it, or the bare ticket text.
proto::ConnectTicket ticket_of(std::string text) {
  // The marker is cut off before the search for '&', so an '&' earlier in the link cannot shorten
  // the ticket: "x?a=1&b=2#t=ABC&n=3" becomes "ABC&n=3", then "ABC". Bare text without the marker
  // passes through whole.
  if (auto at = text.find("#t="); at != std::string::npos) text = text.substr(at + 3);
  if (auto amp = text.find('&'); amp != std::string::npos) text = text.substr(0, amp);
  return proto::parse_ticket(text);
}

namespace {

// Owns the OpenSSL key. A copy would free the same pointer twice, so load_key fills an existing
// Key in place. Freeing null does nothing, which covers a load that threw.
struct Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

void load_key(Key& key, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) throw base::errorf("reading {}", path);
  key.pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  // Closed before the result is checked, so the failing path releases the file too.
  std::fclose(f);
  if (!key.pkey) throw base::errorf("{} holds no private key", path);
}

Bytes spki_of(EVP_PKEY* pkey) {
  // A null output pointer makes i2d_PUBKEY allocate the buffer itself. It is then ours, so the
  // bytes are copied into a vector and the buffer goes back through OPENSSL_free.
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(pkey, &der);
  if (n <= 0) throw base::Error("encoding the public key");
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// A WebAuthn get-assertion as an authenticator makes it: the challenge
// starts with the current time, the user was present.
proto::PasskeyAssertion assertion(EVP_PKEY* pkey, Bytes certificate) {
  Bytes challenge(16);
  const uint64_t now = base::unix_seconds();
  // Big-endian, highest byte first: i = 0 shifts by 56 and i = 7 by 0, so a time of 0x01020304
  // gives 00 00 00 00 01 02 03 04. The other eight bytes are random, so two assertions within one
  // second still differ.
  for (int i = 0; i < 8; ++i) challenge[i] = uint8_t(now >> (56 - 8 * i));
  RAND_bytes(challenge.data() + 8, 8);
  // The signature covers a hash of this exact text, and the same bytes are sent along with it. Any
  // change in spacing or field order must therefore happen before the hashing below.
  const std::string client_data =
      fmt::format(R"({{"type":"webauthn.get","challenge":"{}","origin":"http://127.0.0.1:8080"}})",
                  base::base64url_encode(challenge));
  // Authenticator data without extensions: 32 bytes of relying party hash, one flag byte and a
  // four-byte counter, 37 in all. The counter stays zero.
  Bytes auth_data(37, 0);
  SHA256(reinterpret_cast<const uint8_t*>("127.0.0.1"), 9, auth_data.data());
  // Bit 0 is "user present"; the "user verified" bit stays clear.
  auth_data[32] = 0x01;
  // WebAuthn signs the authenticator data followed by the SHA-256 of the client data: 37 + 32 = 69
  // bytes. This is a copy, so auth_data itself can still be moved into the result.
  Bytes signed_data = auth_data;
  signed_data.resize(auth_data.size() + 32);
  SHA256(reinterpret_cast<const uint8_t*>(client_data.data()), client_data.size(), signed_data.data() + 37);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  Bytes signature;
  // No digest is named because Ed25519 takes the whole message in one call. The first
  // EVP_DigestSign has no output buffer and only reports the length; the second one writes the
  // signature.
  if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, signed_data.data(), signed_data.size()) == 1) {
    signature.resize(len);
    EVP_DigestSign(ctx, signature.data(), &len, signed_data.data(), signed_data.size());
  }
  EVP_MD_CTX_free(ctx);
  // Still empty if the setup or the length query failed. The context has been freed by now, so
  // throwing here leaks nothing.
  if (signature.empty()) throw base::Error("signing the assertion");
  return proto::PasskeyAssertion{-8, std::move(certificate), spki_of(pkey), std::move(auth_data),
                                 Bytes(client_data.begin(), client_data.end()), std::move(signature)};
}

// Dials the address of `addr_ticket`, says hello with `auth`; on helloOk
// runs `then` on the connection. Returns the exit status.
using Then = std::function<asio::awaitable<int>(testing::TestClient&, p2p::Connection&)>;
int dial(const std::string& addr_ticket, proto::AuthMethod auth, Then then) {
  asio::io_context io;
  // Only the address is taken from this ticket; what the client logs in with comes separately in
  // `auth`. A bad file or ticket throws here, before an endpoint exists.
  auto address = ticket_of(read_file(addr_ticket)).address;
  p2p::EndpointOptions options;
  // A new random key gives each run an endpoint identity of its own.
  options.secret = p2p::random_secret_key();
  auto endpoint = p2p::Endpoint::bind(io.get_executor(), options);
  // The coroutine holds references to this function's locals. They stay valid because io.run()
  // below blocks here until the work is done.
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<int> {
        // 1 is the status for a failed connect, a closed stream or an unexpected reply. A
        // rejection gives 3, so that scripts can tell a refusal from a breakdown.
        int status = 1;
        try {
          auto conn = co_await endpoint.connect(address, p2p::alpn_client);
          auto bi = co_await conn.open_bi();
          testing::TestClient client(wrap_stream(std::move(bi)));
          // A named local, since g++ 12 frees temporaries inside a co_await expression twice.
          // `auth` is moved from, so the coroutine can only run once.
          const proto::Request request = testing::hello(std::move(auth));
          co_await client.send(request);
          auto reply = co_await client.reply();
          if (!reply) {
            std::printf("error the daemon closed the stream\n");
          } else if (auto* rej = std::get_if<proto::reply::Rejected>(&*reply)) {
            std::printf("rejected: %s\n", rej->message.c_str());
            status = 3;
          } else if (auto* ok = std::get_if<proto::reply::HelloOk>(&*reply)) {
            std::printf("ok %s %llu\n", std::string(proto::access_level_name(ok->role)).c_str(),
                        static_cast<unsigned long long>(ok->credential_expires));
            // The credential is optional and gets a line of its own, in the hex form that `hello
            // ... credential HEXFILE` reads back.
            if (ok->credential) std::printf("credential %s\n", to_hex(*ok->credential).c_str());
            status = 0;
            // The plain hello commands pass nullptr and stop after the login. Otherwise the status
            // of `then` replaces the 0.
            if (then) status = co_await then(client, conn);
          } else {
            std::printf("error unexpected reply %zu\n", reply->index());
          }
          conn.close(p2p::close_ok, "done");
        } catch (const base::Error& e) {
          std::printf("error %s\n", e.one_line().c_str());
        } catch (const std::exception& e) {
          std::printf("error %s\n", e.what());
        }
        // Outside the try block, so the endpoint is closed after a caught exception too; co_await
        // is not allowed inside a catch handler.
        co_await endpoint.close();
        co_return status;
      },
      asio::use_future);
  io.run();
  std::fflush(stdout);
  // Must follow io.run(), because nothing else drives the coroutine and get() would wait forever.
  // It also rethrows what escaped the coroutine.
  return fut.get();
}

// Streams that never log in: CONNS connections, each from an endpoint of
// its own, open STREAMS streams each and send only an identification
// line. Prints "sent N" once all are out, then "closed N" once the daemon
// has ended every one; "open K" and status 1 when some are still open
// after WAIT seconds.
int ssh_banners(const std::string& id_text, int conns, int streams, int wait_seconds) {
  asio::io_context io;
  auto id = p2p::parse_endpoint_id(id_text);
  if (!id) {
    std::printf("error not an endpoint id\n");
    return 2;
  }
  std::vector<p2p::Endpoint> endpoints;
  for (int i = 0; i < conns; ++i) {
    p2p::EndpointOptions options;
    options.secret = p2p::random_secret_key();
    endpoints.push_back(p2p::Endpoint::bind(io.get_executor(), options));
  }
  const int total = conns * streams;
  auto open = std::make_shared<int>(0);
  auto sent = std::make_shared<int>(0);
  // Keeps the connections at hand until the end, so that it is the daemon and not this client that
  // ends the streams during the wait.
  std::vector<p2p::Connection> held;
  // The coroutine reaches `open` through this closure object, not through a copy in its own frame.
  // The closure must therefore outlive the stream tasks, which it does as a local of the function
  // that blocks in io.run().
  auto one_stream = [open](p2p::BiStream bi) -> asio::awaitable<void> {
    std::vector<uint8_t> buf(4096);
    try {
      // A read of 0 bytes is the orderly end of the stream. An exception, such as a reset, counts
      // as ended as well, so both lead to the decrement.
      for (;;)
        if (co_await bi.recv.read_some(buf) == 0) break;
    } catch (const std::exception&) {
    }
    --*open;
  };
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<int> {
        p2p::EndpointAddr addr;
        addr.id = *id;
        for (auto& endpoint : endpoints) {
          auto conn = co_await endpoint.connect(addr, p2p::alpn_ssh);
          held.push_back(conn);
          for (int s = 0; s < streams; ++s) {
            auto bi = co_await conn.open_bi();
            // A QUIC peer learns of a new stream only when something arrives on it, so opening
            // without writing would leave the daemon unaware of it.
            co_await bi.send.write_all(std::string_view("SSH-2.0-probe\r\n"));
            // Counted before its reader starts, so the reader's decrement cannot come first.
            ++*open;
            ++*sent;
            asio::co_spawn(io, one_stream(std::move(bi)), asio::detached);
          }
        }
        std::printf("sent %d\n", *sent);
        // Output to a pipe is buffered; without the flush a script would not see "sent" until the
        // wait is over.
        std::fflush(stdout);
        // The wait begins once all streams are out, so slow connecting does not use it up.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
        while (*open > 0 && std::chrono::steady_clock::now() < deadline) {
          // Waiting on the timer hands the single thread to the reader tasks, which lower the
          // count. A blocking sleep would leave it unchanged until the deadline.
          asio::steady_timer t(io, std::chrono::milliseconds(50));
          co_await t.async_wait(asio::use_awaitable);
        }
        int status = 0;
        // Decided by the count and not by the clock, so streams that end just at the deadline
        // still count as closed.
        if (*open > 0) {
          std::printf("open %d\n", *open);
          status = 1;
        } else {
          std::printf("closed %d\n", total);
        }
        // Closing the connections also ends any streams still being read, which lets their tasks
        // finish and io.run() return.
        for (auto& c : held) c.close(p2p::close_ok, "done");
        for (auto& e : endpoints) co_await e.close();
        co_return status;
      },
      asio::use_future);
  io.run();
  std::fflush(stdout);
  return fut.get();
}

// Attaches to SESSION as a browser does: the daemon answers an `attach` on
// a stream of its own. On it the probe takes control, resizes to COLS x ROWS,
// types TEXT and a carriage return, then asks for a repaint; the repaint
// comes after the session took every one of those. Prints "typed".
asio::awaitable<int> attach_and_type(testing::TestClient& control, p2p::Connection& conn, uint64_t session,
                                     uint16_t cols, uint16_t rows, std::string text) {
  namespace sm = proto::stream_message;
  namespace si = proto::stream_input;
  // 7 is a tag chosen here; the Attached message on the new stream has to carry the same number.
  const proto::Request request = proto::request::Attach{7, session};
  co_await control.send(request);
  testing::TestClient client(wrap_stream(co_await conn.accept_bi()));
  // Reads on to the next SnapshotEnd and drops what comes before it. False means that the stream
  // ended or that it belongs to another attach.
  auto repainted = [&]() -> asio::awaitable<bool> {
    for (;;) {
      auto m = co_await client.message();
      if (!m) co_return false;
      if (auto* a = std::get_if<sm::Attached>(&*m); a && a->attach_tag != 7) co_return false;
      if (std::holds_alternative<sm::SnapshotEnd>(*m)) co_return true;
    }
  };
  // The repaint that follows the attach must be used up first. Otherwise its SnapshotEnd would be
  // taken for the answer to the Refresh below, and "typed" would be printed too early.
  if (!co_await repainted()) {
    std::printf("error the stream ended before the first repaint\n");
    co_return 1;
  }
  // The order matters: control is taken before the resize and the typing, and Refresh goes last so
  // that its repaint can stand as the receipt for the others.
  const std::vector<proto::StreamInput> inputs = {si::TakeControl{}, si::Resize{cols, rows, 0, 0},
                                                  testing::typed(text + "\r"), si::Refresh{}};
  for (const auto& input : inputs) co_await client.send_input(input);
  if (!co_await repainted()) {
    std::printf("error the stream ended before the repaint\n");
    co_return 1;
  }
  std::printf("typed\n");
  co_return 0;
}

// What a fetch received: its size, its SHA-256 and the rate from the first
// byte asked for to the last one taken.
struct Fetched {
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  size_t bytes = 0;
  // The clock starts at construction, so build the object right before the transfer. In fetch_pipe
  // the time includes opening the pipe, while fetch_tcp builds it after connecting.
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  Fetched() { EVP_DigestInit_ex(sha, EVP_sha256(), nullptr); }
  ~Fetched() { EVP_MD_CTX_free(sha); }
  // The destructor frees the context, so a copy would free it a second time.
  Fetched(const Fetched&) = delete;
  Fetched& operator=(const Fetched&) = delete;
  // Chunks must come in stream order, but their sizes don't affect the hash, so the pipe and TCP
  // digests can be compared directly.
  void take(std::span<const uint8_t> data) {
    EVP_DigestUpdate(sha, data.data(), data.size());
    bytes += data.size();
  }
  // Finishes the hash, so call it once and take nothing afterwards. A megabyte is 1e6 bytes here:
  // 50,000,000 bytes in 0.5 s print as 100.0 MB/s.
  void print(const char* how) {
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    uint8_t digest[SHA256_DIGEST_LENGTH];
    EVP_DigestFinal_ex(sha, digest, nullptr);
    std::printf("got %zu %s %s %.1f MB/s\n", bytes, to_hex(digest).c_str(), how, double(bytes) / 1e6 / secs);
  }
};

// Through a pipe on the endpoint connection, until the remote ends it.
asio::awaitable<int> fetch_pipe(testing::TestClient& client, std::string host, uint16_t port) {
  namespace vm = proto::viewer_message;
  Fetched got;
  const proto::Request request = proto::request::PipeOpen{port, 1, host};
  co_await client.send(request);
  // Replies other than data and close, such as the notice that the pipe opened, are passed over.
  for (;;) {
    auto reply = co_await client.reply();
    if (!reply) {
      std::printf("error the connection ended\n");
      co_return 1;
    }
    if (auto* d = std::get_if<vm::PipeData>(&*reply)) got.take(d->data);
    if (auto* c = std::get_if<vm::PipeClosed>(&*reply)) {
      // A reason means the pipe failed, so neither size nor hash is printed for the partial data.
      // A close without a reason is the normal end.
      if (c->reason) {
        std::printf("closed %s\n", c->reason->c_str());
        co_return 1;
      }
      break;
    }
  }
  got.print("pipe");
  co_return 0;
}

// The same bytes over plain loopback TCP, for comparison.
int fetch_tcp(const std::string& host, uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  // make_address takes numeric addresses only. A host name throws, and the outer main reports it.
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address(host), port));
  Fetched got;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    // With an error code the end of the stream arrives as a value and ends the loop, while other
    // errors are thrown.
    boost::system::error_code ec;
    const size_t n = socket.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::eof) break;
    if (ec) throw base::errorf("reading: {}", ec.message());
    got.take(std::span(buf.data(), n));
  }
  got.print("tcp");
  return 0;
}

// Prints the credential or certificate of a "credential HEX" / "cert HEX"
// line to a file: the scripts keep tokens in files.
int usage() {
  // Goes to standard error, which keeps standard output for results; 2 marks a wrong call.
  std::fprintf(stderr,
               "usage: fl-probe hello ADDR_TICKET ticket|once TICKET\n"
               "       fl-probe hello ADDR_TICKET credential HEXFILE\n"
               "       fl-probe hello ADDR_TICKET passkey CERT_HEXFILE KEY.pem\n"
               "       fl-probe register ADDR_TICKET CREDENTIAL_HEXFILE KEY.pem\n"
               "       fl-probe attach ADDR_TICKET TICKET SESSION COLS ROWS TEXT\n"
               "       fl-probe fetch ADDR_TICKET TICKET HOST PORT\n"
               "       fl-probe fetch-tcp ADDRESS PORT\n"
               "       fl-probe ssh-banners ENDPOINT_ID CONNS STREAMS WAIT\n"
               "       fl-probe pipe SOCK MODE HOST PORT [ARGS]\n");
  return 2;
}

}  // namespace

int main(std::vector<std::string> args) {
  if (args.size() < 2) return usage();
  const std::string& cmd = args[1];
  // The sizes in these tests include the program name: hello needs name, command, address ticket,
  // kind and value, which makes five. With fewer, control falls through to the usage text at the
  // end.
  if (cmd == "hello" && args.size() >= 5) {
    const std::string& kind = args[3];
    if (kind == "ticket") return dial(args[2], proto::auth::Ticket{ticket_of(read_file(args[4])).token}, nullptr);
    if (kind == "once") return dial(args[2], proto::auth::TicketOnly{ticket_of(read_file(args[4])).token}, nullptr);
    if (kind == "credential") return dial(args[2], proto::auth::Credential{from_hex(read_file(args[4]))}, nullptr);
    if (kind == "passkey" && args.size() >= 6) {
      Key key;
      load_key(key, args[5]);
      // The assertion is built before dial starts, so the time in its challenge is from before the
      // connection. `key` lives until dial returns.
      return dial(args[2], proto::auth::Passkey{assertion(key.pkey, from_hex(read_file(args[4])))}, nullptr);
    }
    return usage();
  }
  if (cmd == "register" && args.size() >= 5) {
    Key key;
    load_key(key, args[4]);
    const Bytes spki = spki_of(key.pkey);
    // The callback refers to `spki` in this frame, which works because dial returns only after the
    // callback has finished.
    return dial(args[2], proto::auth::Credential{from_hex(read_file(args[3]))},
                [&](testing::TestClient& client, p2p::Connection&) -> asio::awaitable<int> {
                  const proto::Request request = proto::request::IssuePasskeyCert{-8, spki};
                  co_await client.send(request);
                  auto reply = co_await client.reply();
                  // An ended stream gives no reply; the null pointer then skips both branches and
                  // leads to the last message. The printed token is the hex that `hello ...
                  // passkey` expects in CERT_HEXFILE.
                  if (auto* cert = reply ? std::get_if<proto::reply::PasskeyCert>(&*reply) : nullptr) {
                    std::printf("cert %s %llu\n", to_hex(cert->token).c_str(),
                                static_cast<unsigned long long>(cert->expires));
                    co_return 0;
                  }
                  if (auto* err = reply ? std::get_if<proto::viewer_message::Error>(&*reply) : nullptr) {
                    std::printf("error %d: %s\n", int(err->code), err->message.c_str());
                    // 4 means the daemon answered with an error, as against 1 for no usable
                    // answer.
                    co_return 4;
                  }
                  std::printf("error no passkey certificate\n");
                  co_return 1;
                });
  }
  if (cmd == "attach" && args.size() >= 8) {
    const uint64_t session = std::stoull(args[4]);
    const auto cols = uint16_t(std::stoul(args[5]));
    const auto rows = uint16_t(std::stoul(args[6]));
    const std::string text = args[7];
    return dial(args[2], proto::auth::Ticket{ticket_of(read_file(args[3])).token},
                [&](testing::TestClient& client, p2p::Connection& conn) {
                  // Not a coroutine itself: it only passes on the awaitable, and attach_and_type
                  // takes the text by value into its own frame.
                  return attach_and_type(client, conn, session, cols, rows, text);
                });
  }
  if (cmd == "fetch" && args.size() >= 6) {
    const std::string host = args[4];
    const auto port = uint16_t(std::stoul(args[5]));
    return dial(args[2], proto::auth::Ticket{ticket_of(read_file(args[3])).token},
                [&](testing::TestClient& client, p2p::Connection&) { return fetch_pipe(client, host, port); });
  }
  if (cmd == "ssh-banners" && args.size() >= 6)
    return ssh_banners(args[2], std::stoi(args[3]), std::stoi(args[4]), std::stoi(args[5]));
  if (cmd == "fetch-tcp" && args.size() >= 4) return fetch_tcp(args[2], uint16_t(std::stoul(args[3])));
  // Only the argument count is checked here; pipe_main returns 2 for a mode it does not know or
  // one that lacks its extra argument.
  if (cmd == "pipe" && args.size() >= 6) return pipe_main(args);
  return usage();
}

}  // namespace zezozuzizovu::probe

int main(int argc, char** argv) {
  try {
    // Failures outside dial's coroutine, such as an unreadable file or a malformed number, end up
    // in the handler below and keep the "error" form that scripts look for.
    return zezozuzizovu::probe::main(std::vector<std::string>(argv, argv + argc));
  } catch (const std::exception& e) {
    std::printf("error %s\n", e.what());
    return 1;
  }
}
