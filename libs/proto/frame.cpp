/*
 * Turns Cap'n Proto messages into length-prefixed frames and back. Outgoing messages are measured
 * in append_frame before a byte is written. Incoming bytes collect through FrameBuffer::append
 * until take finds a whole frame, which FrameMessage checks, copies and opens for reading. Size
 * and content failures surface as FrameError.
 */
#include "proto/frame.hpp"

#include <cstring>

#include <capnp/serialize.h>
#include <fmt/format.h>

namespace ferrowlight_proto {

capnp::ReaderOptions reader_options() {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = traversal_limit_words;
  options.nestingLimit = nesting_limit;
  return options;
}

FrameError FrameError::too_large(uint32_t bytes) {
  return FrameError(Kind::too_large, bytes,
                    fmt::format("frame of {} bytes exceeds the {} byte limit", bytes, max_frame_bytes));
}

FrameError FrameError::message(const std::string& description) {
  return FrameError(Kind::message, 0, "capnp: " + description);
}

base::Error write_zero_error() { return base::Error("failed to write whole buffer"); }

namespace {

uint32_t load_le32(const uint8_t* p) {
  // Each byte is widened before its shift; p[3] << 24 as a plain int would reach the sign bit from
  // 0x80 up.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void store_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// The flat reader trusts more of the segment table than we want to (it takes
// any segment count), so the table is checked here first.
void check_segment_table(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) throw FrameError::message("Message ends prematurely in segment table.");
  // Widened before adding 1, so a stored 0xFFFFFFFF becomes 2^32 and fails the limit instead of
  // wrapping to zero segments.
  uint64_t count = uint64_t(load_le32(bytes.data())) + 1;
  if (count > max_segments) throw FrameError::message("Message has too many segments.");
  // The count and the sizes take 4 bytes each, padded to whole words: 2 segments need 12 bytes and
  // occupy 16, 3 fill 16 exactly.
  uint64_t table_bytes = (count / 2 + 1) * 8;
  if (bytes.size() < table_bytes) throw FrameError::message("Message ends prematurely in segment table.");
  uint64_t words = 0;
  for (uint64_t i = 0; i < count; ++i) words += load_le32(bytes.data() + 4 + 4 * i);
  // Dividing the space left keeps the comparison free of overflow. Bytes beyond the last segment
  // are accepted.
  if (words > (bytes.size() - table_bytes) / 8) throw FrameError::message("Message ends prematurely.");
}

}  // namespace

struct FrameMessage::Impl {
  // Declared before reader, which points into this array and so must be built after it and
  // destroyed before it.
  kj::Array<capnp::word> words;
  size_t size;
  capnp::FlatArrayMessageReader reader;

  Impl(kj::Array<capnp::word> w, size_t n)
      : words(std::move(w)), size(n), reader(words.asPtr(), reader_options()) {}
};

FrameMessage::FrameMessage(std::span<const uint8_t> bytes) {
  check_segment_table(bytes);
  // Rounded up to whole words; the zeroing below covers the tail the copy may not fill, while Impl
  // keeps the unpadded size for bytes().
  auto words = kj::heapArray<capnp::word>((bytes.size() + 7) / 8);
  std::memset(words.begin(), 0, words.size() * sizeof(capnp::word));
  std::memcpy(words.begin(), bytes.data(), bytes.size());
  try {
    impl_ = std::make_unique<Impl>(std::move(words), bytes.size());
  } catch (const kj::Exception& e) {
    throw FrameError::message(e.getDescription().cStr());
  }
}

FrameMessage::FrameMessage(FrameMessage&&) noexcept = default;
FrameMessage& FrameMessage::operator=(FrameMessage&&) noexcept = default;
FrameMessage::~FrameMessage() = default;

capnp::MessageReader& FrameMessage::reader() { return impl_->reader; }

std::span<const uint8_t> FrameMessage::bytes() const {
  return {reinterpret_cast<const uint8_t*>(impl_->words.begin()), impl_->size};
}

void append_frame(capnp::MessageBuilder& message, std::vector<uint8_t>& out) {
  auto segments = message.getSegmentsForOutput();
  uint64_t words = segments.size() / 2 + 1;
  for (auto& segment : segments) words += segment.size();
  // From 2^29 words the byte count no longer fits 32 bits, so the error reports the largest value
  // instead of a wrapped one.
  if (words >= (uint64_t(1) << 29)) throw FrameError::too_large(0xFFFFFFFFu);
  // The table counts towards the limit, the 4-byte prefix does not: 131072 words, exactly 1 MiB,
  // still pass. Both checks come before the resize, which leaves out untouched on failure.
  if (words > max_message_words) throw FrameError::too_large(uint32_t(words * 8));

  size_t at = out.size();
  out.resize(at + 4 + words * 8);
  uint8_t* p = out.data() + at;
  store_le32(p, uint32_t(words * 8));
  p += 4;
  store_le32(p, uint32_t(segments.size() - 1));
  for (size_t i = 0; i < segments.size(); ++i) store_le32(p + 4 + 4 * i, uint32_t(segments[i].size()));
  size_t table = (segments.size() / 2 + 1) * 8;
  // An even segment count leaves the table's last 4 bytes as padding: with 2 segments, offset 12
  // of 16.
  if (segments.size() % 2 == 0) store_le32(p + table - 4, 0);
  p += table;
  for (auto& segment : segments) {
    std::memcpy(p, segment.begin(), segment.size() * sizeof(capnp::word));
    p += segment.size() * sizeof(capnp::word);
  }
}

std::vector<uint8_t> message_bytes(capnp::MessageBuilder& message) {
  auto flat = capnp::messageToFlatArray(message);
  auto bytes = flat.asBytes();
  return {bytes.begin(), bytes.end()};
}

FrameBuffer::FrameBuffer() = default;

std::optional<FrameMessage> FrameBuffer::take() {
  size_t have = data_.size() - start_;
  if (have < 4) return std::nullopt;
  const uint8_t* p = data_.data() + start_;
  uint32_t length = load_le32(p);
  // Thrown before start_ moves, so the same length is met again on the next call.
  if (length > max_frame_bytes) throw FrameError::too_large(length);
  if (have < size_t(length) + 4) return std::nullopt;
  // Consume first: an unreadable message is not offered again.
  start_ += size_t(length) + 4;
  // The message copies its bytes, so clearing data_ below cannot invalidate it.
  FrameMessage message({p + 4, length});
  if (start_ == data_.size()) {
    data_.clear();
    start_ = 0;
  }
  return message;
}

void FrameBuffer::append(std::span<const uint8_t> bytes) {
  // Drop consumed bytes before growing, so the buffer stays near one frame.
  if (start_ > 0 && (start_ >= data_.size() / 2 || data_.size() + bytes.size() > data_.capacity())) {
    data_.erase(data_.begin(), data_.begin() + std::ptrdiff_t(start_));
    start_ = 0;
  }
  data_.insert(data_.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> FrameBuffer::take_buffered() {
  // May begin with the length prefix of an incomplete frame, since take leaves that in place.
  std::vector<uint8_t> rest(data_.begin() + std::ptrdiff_t(start_), data_.end());
  data_.clear();
  start_ = 0;
  return rest;
}

}  // namespace ferrowlight_proto
