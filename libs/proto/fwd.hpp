#pragma once
// The protocol's types for headers that only name them: a header that holds
// or passes one includes this, and only the files that read or build one
// include its own header.
#include <cstdint>

namespace ferrowlight_proto {

// Defined in proto/access_level.hpp: a held level is value-initialised,
// which is read-write.
enum class AccessLevel : uint16_t;
// Defined in proto/viewer_message.hpp.
enum class ErrorCode : uint16_t;

// Records (proto/records.hpp, proto/session_info.hpp, proto/approval_info.hpp,
// proto/passkey_assertion.hpp).
struct ApprovalInfo;
struct DaemonInfo;
struct IssuedCert;
struct PasskeyAssertion;
struct SessionInfo;
struct SessionOptions;

// Messages (proto/reply.hpp, proto/session_event.hpp, proto/viewer_message.hpp,
// proto/stream.hpp, proto/frame.hpp).
class FrameMessage;
struct Reply;
struct SessionEvent;
struct TerminalState;
struct ViewerMessage;

}  // namespace ferrowlight_proto
