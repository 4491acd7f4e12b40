#pragma once
// What every listener hands to the client request server: the two
// directions of a client connection, where it came from, and the server
// itself as the daemon knows it. The listeners live below the server, so
// they reach it only through `ServeConnection`.
#include <utility>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "proto/fwd.hpp"

namespace zezozuzizovu {

using ferrowlight_proto::AccessLevel;

class ByteSource;
class ByteSink;
struct CarriedControlClient;
struct ControlModeConnection;

struct DaemonContext;

namespace origin {
struct Peer {};
struct Local {};
struct Session {
  uint64_t id = 0;
};
}  // namespace origin
using ConnectionOrigin = std::variant<origin::Peer, origin::Local, origin::Session>;

struct ViewerConnection {
  ConnectionOrigin origin;
  std::string label;
  std::optional<int32_t> descriptor;
  std::unique_ptr<ByteSource> reader;
  std::unique_ptr<ByteSink> writer;
  // A StreamOpener (daemon/byte_stream.hpp), spelt out so that this header
  // need not include it.
  std::function<boost::asio::awaitable<std::pair<std::unique_ptr<ByteSource>, std::unique_ptr<ByteSink>>>()> opener;
  std::shared_ptr<DaemonContext> context;
};

// Serves one connection until it ends; the rejection text when the hello
// was rejected (the peer-to-peer close reason is built from it).
using ServeConnection = std::function<boost::asio::awaitable<std::optional<std::string>>(ViewerConnection)>;

// Parks a control-mode client for an upgrade: its state, the input it has
// not run yet, and its two halves (kept open until the exec).
using ParkControlMode =
    std::function<void(CarriedControlClient, std::vector<uint8_t>, std::vector<std::shared_ptr<void>>)>;

// Control mode, which lives above the request server: serves the client
// until it leaves.
using ServeControlMode =
    std::function<boost::asio::awaitable<void>(ControlModeConnection, std::shared_ptr<DaemonContext>)>;

// The SSH server: serves one SSH session on one stream of a peer-to-peer
// connection until it ends; the text is the peer label of its log lines.
using ServeSsh = std::function<boost::asio::awaitable<void>(std::pair<std::unique_ptr<ByteSource>, std::unique_ptr<ByteSink>>,
                                                            std::string, std::shared_ptr<DaemonContext>)>;

// The static web-client server: the address text and the web directory;
// it runs until the runtime stops and reports its own failures.
using ServeWebClient = std::function<boost::asio::awaitable<void>(std::string, std::filesystem::path)>;

}  // namespace zezozuzizovu
