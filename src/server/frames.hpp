#pragma once
// The framed halves of a client connection.
#include <utility>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/byte_stream.hpp"
#include "proto/frame.hpp"

namespace zezozuzizovu {

// The receiving half with its buffer: bytes received but not yet taken as a
// frame stay here, so whoever takes the half over loses none of them.
class FrameSource {
 public:
  explicit FrameSource(std::unique_ptr<ByteSource> source, std::vector<uint8_t> pending = {});
  // The next message; nullopt at the end of the stream (also inside a
  // frame). Throws on a read error or an unreadable frame.
  boost::asio::awaitable<std::optional<ferrowlight_proto::FrameMessage>> read_frame();
  size_t buffered() const { return buffer_.buffered(); }
  // The bytes received and not yet taken as a frame, for a connection
  // that moves on with them (to the next daemon).
  std::vector<uint8_t> take_pending();
  std::optional<base::UniqueFd> take_received_fd() { return source_ ? source_->take_received_fd() : std::nullopt; }
  // Hands the stream on, with the bytes received beyond the last frame.
  std::pair<std::unique_ptr<ByteSource>, std::vector<uint8_t>> release();

  // How long a frame may take from its first byte to its last.
  static constexpr std::chrono::seconds frame_deadline{5};

 private:
  boost::asio::awaitable<size_t> read_some_by(std::chrono::steady_clock::time_point deadline);
  std::unique_ptr<ByteSource> source_;
  std::chrono::steady_clock::time_point frame_begun_{};
  ferrowlight_proto::ReadChunk chunk_;
  ferrowlight_proto::FrameBuffer buffer_;
  // The bytes appended to buffer_ lately; its last buffered() bytes are the
  // ones not yet taken as a frame.
  std::vector<uint8_t> tail_;
};

// The sending half with its frame buffer; frames are appended to `out` and
// leave on flush().
class FrameSink {
 public:
  explicit FrameSink(std::unique_ptr<ByteSink> sink);
  std::vector<uint8_t>& out() { return out_; }
  boost::asio::awaitable<void> flush();
  // Flushes, then ends the sending direction.
  boost::asio::awaitable<void> finish();
  // Hands the sending direction on; call after a flush.
  std::unique_ptr<ByteSink> release() { return std::move(sink_); }
  int native_fd() const { return sink_ ? sink_->native_fd() : -1; }

 private:
  std::unique_ptr<ByteSink> sink_;
  std::vector<uint8_t> out_;
};

}  // namespace zezozuzizovu
