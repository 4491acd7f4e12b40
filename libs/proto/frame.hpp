#pragma once
// Frames: a 32-bit little-endian byte length and one standard Cap'n Proto
// message of at most 1 MiB, back to back on every byte stream of the client
// protocol. The reader and writer work over any Asio async byte stream.
#include <utility>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <capnp/message.h>
#include <kj/array.h>

#include "base/error.hpp"

namespace ferrowlight_proto {

inline constexpr uint32_t max_frame_bytes = 1048576;
inline constexpr uint64_t max_message_words = max_frame_bytes / 8;
inline constexpr uint64_t traversal_limit_words = 4194304;
inline constexpr int nesting_limit = 32;
inline constexpr uint32_t max_segments = 511;
inline constexpr unsigned first_segment_words = 1024;
inline constexpr size_t frame_buffer_bytes = 65536;

// Limits for every message this protocol reads (frames, tokens, tickets).
capnp::ReaderOptions reader_options();

// A fresh builder as every sender makes one.
class MessageBuilder : public capnp::MallocMessageBuilder {
 public:
  MessageBuilder() : capnp::MallocMessageBuilder(first_segment_words) {}
};

class FrameError : public base::Error {
 public:
  enum class Kind { too_large, message };

  static FrameError too_large(uint32_t bytes);
  // `description` is the Cap'n Proto library's own text.
  static FrameError message(const std::string& description);

  Kind kind() const { return kind_; }
  uint32_t bytes() const { return bytes_; }

 private:
  FrameError(Kind kind, uint32_t bytes, std::string text)
      : base::Error(std::move(text)), kind_(kind), bytes_(bytes) {}
  Kind kind_;
  uint32_t bytes_;
};

// One received message; it owns its bytes.
class FrameMessage {
 public:
  // Checks the segment table and copies `bytes` into aligned storage.
  // Throws FrameError (message) when the bytes are not a message.
  explicit FrameMessage(std::span<const uint8_t> bytes);
  FrameMessage(FrameMessage&&) noexcept;
  FrameMessage& operator=(FrameMessage&&) noexcept;
  ~FrameMessage();

  // The root as T; Cap'n Proto checks lazily, so readers of the result
  // catch kj::Exception (the decoders here do).
  template <class T>
  typename T::Reader root() {
    try {
      return reader().getRoot<T>();
    } catch (const kj::Exception& e) {
      throw FrameError::message(e.getDescription().cStr());
    }
  }
  capnp::MessageReader& reader();
  std::span<const uint8_t> bytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Appends one frame for `message` to `out`; on a too-large message throws
// FrameError and leaves `out` unchanged.
void append_frame(capnp::MessageBuilder& message, std::vector<uint8_t>& out);

// The bytes of a message without the frame length (for tests and tools).
std::vector<uint8_t> message_bytes(capnp::MessageBuilder& message);

// Where a reader is in its receive buffer.
class FrameBuffer {
 public:
  FrameBuffer();
  // A complete frame's message if one is buffered; throws FrameError for an
  // oversize length (again on every later call) or an unreadable message.
  std::optional<FrameMessage> take();
  void append(std::span<const uint8_t> bytes);
  size_t buffered() const { return data_.size() - start_; }
  // The bytes not yet taken as a frame; the buffer is left empty.
  std::vector<uint8_t> take_buffered();

 private:
  std::vector<uint8_t> data_;
  size_t start_ = 0;
};

// A read buffer whose pages are touched only by what is read into it: a
// zeroed one would cost every connection sixteen page faults up front.
class ReadChunk {
 public:
  ReadChunk() : data_(std::make_unique_for_overwrite<uint8_t[]>(frame_buffer_bytes)) {}
  uint8_t* data() { return data_.get(); }
  size_t size() const { return frame_buffer_bytes; }

 private:
  std::unique_ptr<uint8_t[]> data_;
};

// The "write zero" failure of a stream that accepts no bytes.
base::Error write_zero_error();

template <class Stream>
class FrameWriter {
 public:
  explicit FrameWriter(Stream& stream) : stream_(stream) { out_.reserve(frame_buffer_bytes); }

  void encode_frame(capnp::MessageBuilder& message) { append_frame(message, out_); }

  boost::asio::awaitable<void> write_frame() {
    if (failed_) throw base::Error("an earlier write on this stream failed");
    size_t done = 0;
    while (done < out_.size()) {
      boost::system::error_code ec;
      size_t n = co_await stream_.async_write_some(
          boost::asio::buffer(out_.data() + done, out_.size() - done),
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) {
        failed_ = true;
        throw base::Error(ec.message());
      }
      if (n == 0) {
        failed_ = true;
        throw write_zero_error();
      }
      done += n;
    }
    out_.clear();
  }

  template <class Build>
  boost::asio::awaitable<void> send_frame_message(Build&& build) {
    MessageBuilder message;
    build(message);
    encode_frame(message);
    co_await write_frame();
  }

  // Asio streams have no user-space buffer of their own to flush.
  boost::asio::awaitable<void> flush_frames() { co_await write_frame(); }

  std::vector<uint8_t>& pending() { return out_; }

 private:
  Stream& stream_;
  std::vector<uint8_t> out_;
  bool failed_ = false;
};

template <class Stream>
class FrameReader {
 public:
  explicit FrameReader(Stream& stream) : stream_(stream) {}

  // A message, or nullopt at the end of the stream (also inside a frame).
  boost::asio::awaitable<std::optional<FrameMessage>> read_frame() {
    for (;;) {
      if (auto message = buffer_.take()) co_return std::move(message);
      boost::system::error_code ec;
      size_t n = co_await stream_.async_read_some(
          boost::asio::buffer(chunk_.data(), chunk_.size()),
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec == boost::asio::error::eof || (!ec && n == 0)) co_return std::nullopt;
      if (ec) throw base::Error(ec.message());
      buffer_.append({chunk_.data(), n});
    }
  }

 private:
  Stream& stream_;
  ReadChunk chunk_;
  FrameBuffer buffer_;
};

}  // namespace ferrowlight_proto
