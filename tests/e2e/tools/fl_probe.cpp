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
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/codec.hpp"
#include "base/error.hpp"
#include "daemon/peer.hpp"
#include "p2p/endpoint.hpp"
#include "proto/ticket.hpp"
#include "server/test_util.hpp"
#include "probe.hpp"

namespace zezozuzizovu::probe {

namespace asio = boost::asio;
namespace proto = ferrowlight_proto;
using Bytes = std::vector<uint8_t>;

std::string to_hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

Bytes from_hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw base::errorf("reading {}", path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A link as `ticket` prints it, or the bare ticket text.
proto::ConnectTicket ticket_of(std::string text) {
  if (auto at = text.find("#t="); at != std::string::npos) text = text.substr(at + 3);
  if (auto amp = text.find('&'); amp != std::string::npos) text = text.substr(0, amp);
  return proto::parse_ticket(text);
}

namespace {

struct Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

void load_key(Key& key, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) throw base::errorf("reading {}", path);
  key.pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!key.pkey) throw base::errorf("{} holds no private key", path);
}

Bytes spki_of(EVP_PKEY* pkey) {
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
  for (int i = 0; i < 8; ++i) challenge[i] = uint8_t(now >> (56 - 8 * i));
  RAND_bytes(challenge.data() + 8, 8);
  const std::string client_data =
      fmt::format(R"({{"type":"webauthn.get","challenge":"{}","origin":"http://127.0.0.1:8080"}})",
                  base::base64url_encode(challenge));
  Bytes auth_data(37, 0);
  SHA256(reinterpret_cast<const uint8_t*>("127.0.0.1"), 9, auth_data.data());
  auth_data[32] = 0x01;
  Bytes signed_data = auth_data;
  signed_data.resize(auth_data.size() + 32);
  SHA256(reinterpret_cast<const uint8_t*>(client_data.data()), client_data.size(), signed_data.data() + 37);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  Bytes signature;
  if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, signed_data.data(), signed_data.size()) == 1) {
    signature.resize(len);
    EVP_DigestSign(ctx, signature.data(), &len, signed_data.data(), signed_data.size());
  }
  EVP_MD_CTX_free(ctx);
  if (signature.empty()) throw base::Error("signing the assertion");
  return proto::PasskeyAssertion{-8, std::move(certificate), spki_of(pkey), std::move(auth_data),
                                 Bytes(client_data.begin(), client_data.end()), std::move(signature)};
}

// Dials the address of `addr_ticket`, says hello with `auth`; on helloOk
// runs `then` on the connection. Returns the exit status.
int dial(const std::string& addr_ticket, proto::AuthMethod auth,
         std::function<asio::awaitable<int>(testing::TestClient&)> then) {
  asio::io_context io;
  auto address = ticket_of(read_file(addr_ticket)).address;
  p2p::EndpointOptions options;
  options.secret = p2p::random_secret_key();
  auto endpoint = p2p::Endpoint::bind(io.get_executor(), options);
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<int> {
        int status = 1;
        try {
          auto conn = co_await endpoint.connect(address, p2p::ALPN_CLIENT);
          auto bi = co_await conn.open_bi();
          testing::TestClient client(wrap_stream(std::move(bi)));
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
            if (ok->credential) std::printf("credential %s\n", to_hex(*ok->credential).c_str());
            status = then ? co_await then(client) : 0;
          } else {
            std::printf("error unexpected reply %zu\n", reply->index());
          }
          conn.close(p2p::CLOSE_OK, "done");
        } catch (const base::Error& e) {
          std::printf("error %s\n", e.one_line().c_str());
        } catch (const std::exception& e) {
          std::printf("error %s\n", e.what());
        }
        co_await endpoint.close();
        co_return status;
      },
      asio::use_future);
  io.run();
  std::fflush(stdout);
  return fut.get();
}

// Prints the credential or certificate of a "credential HEX" / "cert HEX"
// line to a file: the scripts keep tokens in files.
int usage() {
  std::fprintf(stderr,
               "usage: fl-probe hello ADDR_TICKET ticket|once TICKET\n"
               "       fl-probe hello ADDR_TICKET credential HEXFILE\n"
               "       fl-probe hello ADDR_TICKET passkey CERT_HEXFILE KEY.pem\n"
               "       fl-probe register ADDR_TICKET CREDENTIAL_HEXFILE KEY.pem\n"
               "       fl-probe pipe SOCK MODE HOST PORT [ARGS]\n");
  return 2;
}

}  // namespace

int main(std::vector<std::string> args) {
  if (args.size() < 2) return usage();
  const std::string& cmd = args[1];
  if (cmd == "hello" && args.size() >= 5) {
    const std::string& kind = args[3];
    if (kind == "ticket") return dial(args[2], proto::auth::Ticket{ticket_of(read_file(args[4])).token}, nullptr);
    if (kind == "once") return dial(args[2], proto::auth::TicketOnly{ticket_of(read_file(args[4])).token}, nullptr);
    if (kind == "credential") return dial(args[2], proto::auth::Credential{from_hex(read_file(args[4]))}, nullptr);
    if (kind == "passkey" && args.size() >= 6) {
      Key key;
      load_key(key, args[5]);
      return dial(args[2], proto::auth::Passkey{assertion(key.pkey, from_hex(read_file(args[4])))}, nullptr);
    }
    return usage();
  }
  if (cmd == "register" && args.size() >= 5) {
    Key key;
    load_key(key, args[4]);
    const Bytes spki = spki_of(key.pkey);
    return dial(args[2], proto::auth::Credential{from_hex(read_file(args[3]))},
                [&](testing::TestClient& client) -> asio::awaitable<int> {
                  const proto::Request request = proto::request::IssuePasskeyCert{-8, spki};
                  co_await client.send(request);
                  auto reply = co_await client.reply();
                  if (auto* cert = reply ? std::get_if<proto::reply::PasskeyCert>(&*reply) : nullptr) {
                    std::printf("cert %s %llu\n", to_hex(cert->token).c_str(),
                                static_cast<unsigned long long>(cert->expires));
                    co_return 0;
                  }
                  if (auto* err = reply ? std::get_if<proto::viewer_message::Error>(&*reply) : nullptr) {
                    std::printf("error %d: %s\n", int(err->code), err->message.c_str());
                    co_return 4;
                  }
                  std::printf("error no passkey certificate\n");
                  co_return 1;
                });
  }
  if (cmd == "pipe" && args.size() >= 6) return pipe_main(args);
  return usage();
}

}  // namespace zezozuzizovu::probe

int main(int argc, char** argv) {
  try {
    return zezozuzizovu::probe::main(std::vector<std::string>(argv, argv + argc));
  } catch (const std::exception& e) {
    std::printf("error %s\n", e.what());
    return 1;
  }
}
