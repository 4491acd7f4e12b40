#pragma once
// The two directions of a byte stream to a client or a daemon, whatever
// carries it (a Unix socket, a QUIC stream, an SSH channel).
#include <utility>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace zezozuzizovu {

// The receiving direction of a client connection.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to buf.size() bytes; 0 at the end of the stream.
  virtual boost::asio::awaitable<size_t> read_some(std::span<uint8_t> buf) = 0;
  // A descriptor the peer sent along with its bytes, oldest first; only a
  // local socket carries them.
  virtual std::optional<base::UniqueFd> take_received_fd() { return std::nullopt; }
  // Gives the stream up: a read under way, and every later one, fails.
  // Where closing the other half already ends the reads, nothing to do.
  virtual void stop() {}
};

// A write to a client that has already closed its end: the client left.
class PeerClosed : public base::Error {
 public:
  using base::Error::Error;
};

// The sending direction; dropping it ends the sending side.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual boost::asio::awaitable<void> write_all(std::span<const uint8_t> data) = 0;
  virtual boost::asio::awaitable<void> finish() = 0;
  // A socket descriptor another thread may write whole frames to while no
  // write of ours is under way; -1 when there is none.
  virtual int native_fd() const { return -1; }
};

using ByteStream = std::pair<std::unique_ptr<ByteSource>, std::unique_ptr<ByteSink>>;
// Opens another stream to the same client, or fails.
using StreamOpener = std::function<boost::asio::awaitable<ByteStream>()>;

}  // namespace zezozuzizovu
