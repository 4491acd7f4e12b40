#pragma once
// Session streams: the daemon writes a session's hello frame, snapshot and
// output, the client sends keys, sizes and refresh requests back.
#include <utility>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proto/fwd.hpp"
#include "server/frames.hpp"
#include "session/channel.hpp"

namespace zezozuzizovu {

using ferrowlight_proto::AccessLevel;

struct CarryContext;

struct StreamArgs {
  SessionHandle session;
  std::string name;  // the viewer's display name, the session's controller name
  uint64_t viewer_id = 0;
  uint32_t attach_tag = 0;
  AccessLevel access{};  // read-write
  bool resumed = false;
  // A local connection's way across an upgrade; absent for peer streams.
  std::shared_ptr<CarryContext> carry;
  // The client paints only the screen (an attached terminal).
  bool screen_only = false;
  // ... and takes its snapshots painted.
  bool painted = false;
};

// Serves one session stream until it is over: a writer task and a reader
// task; when either ends the viewer is detached. Never throws.
boost::asio::awaitable<void> stream_session(StreamArgs args, std::shared_ptr<FrameSource> reader,
                                            std::unique_ptr<FrameSink> writer);

// An attach from a peer-to-peer client: a new stream to the client, then
// stream_session on it. A failed open leaves only a warning.
boost::asio::awaitable<void> open_session_stream(StreamArgs args, std::string peer_label,
                                                 std::shared_ptr<StreamOpener> opener);

}  // namespace zezozuzizovu
