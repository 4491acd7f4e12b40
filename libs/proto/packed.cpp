/*
 * Packs a built message into a byte vector, and unpacks one from the front of a longer input.
 * Writing leaves the work to Cap'n Proto. Reading pulls one word at a time through an unpacker,
 * first the segment table and then as many words as the table adds up to, with the limits checked
 * in between.
 */
#include "proto/packed.hpp"

#include <cstring>

#include <capnp/serialize-packed.h>
#include <kj/io.h>

namespace ferrowlight_proto {

std::vector<uint8_t> write_packed(capnp::MessageBuilder& message) {
  kj::VectorOutputStream out;
  capnp::writePackedMessage(out, message);
  // getArray gives a view into out, so the bytes are copied before out goes away.
  auto bytes = out.getArray();
  return {bytes.begin(), bytes.end()};
}

namespace {

// Unpacks word by word so that the bytes consumed are known exactly and a
// claimed size never turns into an allocation before the words exist.
class Unpacker {
 public:
  explicit Unpacker(std::span<const uint8_t> in) : in_(in) {}

  // Yields the next unpacked word, serving a run left by an earlier tag first. Tag 0x00 with count
  // 3 gives a zero word now and three more on later calls that read no input; after tag 0xFF the
  // counted words are copied as they stand.
  void word(uint8_t out[8]) {
    if (zeros_ > 0) {
      --zeros_;
      std::memset(out, 0, 8);
      return;
    }
    if (literals_ > 0) {
      --literals_;
      need(8);
      std::memcpy(out, in_.data() + pos_, 8);
      pos_ += 8;
      return;
    }
    need(1);
    uint8_t tag = in_[pos_++];
    for (int bit = 0; bit < 8; ++bit) {
      if (tag & (1u << bit)) {
        need(1);
        out[bit] = in_[pos_++];
      } else {
        out[bit] = 0;
      }
    }
    if (tag == 0x00 || tag == 0xFF) {
      need(1);
      uint8_t count = in_[pos_++];
      if (tag == 0x00) zeros_ = count;
      else literals_ = count;
    }
  }

  bool in_run() const { return zeros_ > 0 || literals_ > 0; }
  size_t consumed() const { return pos_; }

 private:
  // pos_ moves only after this check, so it stays within the input and the subtraction cannot
  // wrap.
  void need(size_t n) {
    if (in_.size() - pos_ < n) throw base::Error("packed message ends early");
  }
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  size_t zeros_ = 0;
  size_t literals_ = 0;
};

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

PackedMessage read_packed_prefix(std::span<const uint8_t> input) {
  Unpacker unpacker(input);
  std::vector<uint8_t> bytes(8);
  unpacker.word(bytes.data());
  uint64_t segments = uint64_t(le32(bytes.data())) + 1;
  if (segments > max_segments) throw base::Error("packed message has too many segments");
  // The table is a count and one size per segment, 4 bytes each, padded to a whole word: 2
  // segments need 12 bytes, so 2 words.
  uint64_t table_words = segments / 2 + 1;
  bytes.resize(table_words * 8);
  for (uint64_t i = 1; i < table_words; ++i) unpacker.word(bytes.data() + i * 8);
  uint64_t words = table_words;
  // The 32-bit sizes are summed in 64 bits, so the total cannot wrap below the limit checked next.
  for (uint64_t i = 0; i < segments; ++i) words += le32(bytes.data() + 4 + 4 * i);
  if (words > traversal_limit_words) throw base::Error("packed message exceeds the traversal limit");
  uint8_t w[8];
  for (uint64_t i = table_words; i < words; ++i) {
    unpacker.word(w);
    bytes.insert(bytes.end(), w, w + 8);
  }
  // A run reaching past the message's last word is not a message boundary.
  if (unpacker.in_run()) throw base::Error("packed run crosses the end of the message");
  return {FrameMessage(bytes), unpacker.consumed()};
}

}  // namespace ferrowlight_proto
