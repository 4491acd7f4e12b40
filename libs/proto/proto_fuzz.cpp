// Bounded fuzz runs of the client protocol's readers, built with ASan and
// UBSan:
//
//   proto_fuzz [--seconds N] [--seed S]
//
// Mutated messages (the seeds in testdata/fuzz: requests and stream input)
// reach the frame reader in random pieces, behind random frame lengths, and
// every message it yields is read as a request and as stream input; mutated
// ticket texts and payloads go to the ticket parser. A reader may refuse
// with base::Error; anything else escaping aborts, and so does a value read
// that does not read back the same after it is written again.
#include <cstdio>
#include <string>
#include <typeinfo>
#include <vector>

#include "base/fuzz.hpp"
#include "proto/access_level.hpp"
#include "proto/frame.hpp"
#include "proto/request.hpp"
#include "proto/stream.hpp"
#include "proto/ticket.hpp"
#include "proto/wire.hpp"

namespace proto = ferrowlight_proto;

namespace {

using base::fuzz::fault;

template <class F>
void refused_or_ok(const char* what, F&& f) {
  base::fuzz::refused_or_ok<base::Error>(what, std::forward<F>(f));
}

std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void read_message(proto::FrameMessage& message) {
  refused_or_ok("request", [&] {
    proto::Request r = proto::read_request(message.root<proto::schema::Request>());
    // Unknown kinds and auth methods are answered, never written.
    if (std::holds_alternative<proto::request::Unsupported>(r)) return;
    if (auto* h = std::get_if<proto::request::Hello>(&r); h && std::holds_alternative<proto::auth::Unknown>(h->auth))
      return;
    proto::MessageBuilder b;
    proto::write_request(r, b.initRoot<proto::schema::Request>());
    if (proto::read_request(b.getRoot<proto::schema::Request>().asReader()) != r)
      fault("a request reads back differently");
  });
  refused_or_ok("stream input", [&] {
    proto::StreamInput in = proto::read_stream_input(message.root<proto::schema::StreamInput>());
    if (std::holds_alternative<proto::stream_input::Ignored>(in)) return;
    proto::MessageBuilder b;
    proto::write_stream_input(in, b.initRoot<proto::schema::StreamInput>());
    if (proto::read_stream_input(b.getRoot<proto::schema::StreamInput>().asReader()) != in)
      fault("stream input reads back differently");
  });
}

// Frames of mutated messages, some with a wrong length, fed in pieces.
void fuzz_frames(std::mt19937& rng, const std::vector<std::string>& seeds) {
  std::string stream;
  const int frames = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < frames; ++i) {
    std::string m = seeds[rng() % seeds.size()];
    base::fuzz::mutate(m, rng);
    uint32_t length = static_cast<uint32_t>(m.size());
    if (rng() % 8 == 0) length = rng() % 2 ? length + rng() % 16 : static_cast<uint32_t>(rng());
    std::string head(4, '\0');
    base::fuzz::put_u32(head, 0, length);
    stream += head + m;
  }
  proto::FrameBuffer buffer;
  bool broken = false;
  for (size_t off = 0; off < stream.size() && !broken;) {
    const size_t n = 1 + rng() % (stream.size() - off);
    buffer.append(as_bytes(stream.substr(off, n)));
    off += n;
    for (;;) {
      std::optional<proto::FrameMessage> m;
      try {
        m = buffer.take();
      } catch (const proto::FrameError&) {
        // Too large stays too large; an unreadable message was consumed.
        try {
          buffer.take();
        } catch (const proto::FrameError&) {
        }
        broken = true;
        break;
      } catch (const std::exception& e) {
        fault(std::string("frame reader: ") + typeid(e).name() + ": " + e.what());
      }
      if (!m) break;
      read_message(*m);
    }
  }
  if (buffer.buffered() > stream.size()) fault("the frame buffer holds more than it was given");
}

std::vector<std::string> ticket_seeds() {
  proto::ConnectTicket t;
  for (size_t i = 0; i < t.address.id.size(); ++i) t.address.id[i] = static_cast<uint8_t>(i * 7 + 1);
  t.address.relay_urls = {"https://relay.example.org/", "https://b.example:8443/x"};
  t.address.direct_addresses = {*base::parse_socket_addr("192.0.2.7:4433"),
                                *base::parse_socket_addr("[2001:db8::1]:9")};
  t.token = {1, 2, 3, 4, 5};
  t.expires = 1800000000;
  t.role = proto::AccessLevel::ReadOnly;
  std::vector<std::string> out{proto::ticket_to_string(t)};
  auto payload = proto::encode_ticket(t);
  out.emplace_back(payload.begin(), payload.end());
  t.address.relay_urls.clear();
  t.address.direct_addresses.erase(t.address.direct_addresses.begin());
  t.role = proto::AccessLevel::ReadWrite;
  out.push_back(proto::ticket_to_string(t));
  return out;
}

void fuzz_ticket(std::mt19937& rng, const std::vector<std::string>& seeds) {
  static const std::vector<std::string> tokens = {"ferrowlight", " ", "\xc2\xa0", "\xe3\x80\x80", "=", "A", "7",
                                                  "\xff"};
  std::string s = seeds[rng() % seeds.size()];
  base::fuzz::mutate(s, rng, tokens);
  const auto again = [](const proto::ConnectTicket& t) {
    if (proto::parse_ticket(proto::ticket_to_string(t)) != t) fault("a ticket reads back differently");
  };
  refused_or_ok("ticket text", [&] { again(proto::parse_ticket(s)); });
  refused_or_ok("ticket payload", [&] { again(proto::decode_ticket_payload(as_bytes(s))); });
}

}  // namespace

int main(int argc, char** argv) {
  auto args = base::fuzz::parse_args(argc, argv, "proto_fuzz");
  std::mt19937 rng(args.seed);
  const auto messages = base::fuzz::read_corpus(FERROWLIGHT_SOURCE_DIR "/libs/proto/testdata/fuzz");
  auto tickets = ticket_seeds();
  size_t frames = base::fuzz::run_for(args.seconds * 0.7, rng, [&](std::mt19937& r) { fuzz_frames(r, messages); });
  size_t texts = base::fuzz::run_for(args.seconds * 0.3, rng, [&](std::mt19937& r) { fuzz_ticket(r, tickets); });
  std::printf("%zu frame runs, %zu ticket runs\n", frames, texts);
  return frames > 0 && texts > 0 ? 0 : 1;
}
