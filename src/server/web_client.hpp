#pragma once
// The static web-client server of `start --serve-web`: a small HTTP/1.1
// responder, one request per connection, over the files of one directory.
// It reaches nothing of the daemon but its runtime.
#include <utility>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace zezozuzizovu {

inline constexpr size_t web_request_bytes = 8192;
// A client that sends no request within this is dropped; so is one that
// has not taken the whole answer within this, and a second more for each
// MiB of the file.
inline constexpr auto web_io_deadline = std::chrono::seconds(10);
// What an answer's deadline grows by for the file's size, in bytes a second.
inline constexpr uint64_t web_min_answer_rate = 1 << 20;
// At this many connections, the oldest that has not sent its request is
// closed to admit the next; one being answered never is.
inline constexpr size_t web_max_connections = 256;
// Connections from one address that have not sent their request: past this
// the oldest of them makes room, so one source cannot take every slot.
inline constexpr size_t web_max_waiting_per_source = 192;
// After a failed accept (descriptors run out), so the loop does not spin.
inline constexpr auto web_accept_pause = std::chrono::milliseconds(100);
inline constexpr std::string_view web_bad_request = "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n\r\n";
inline constexpr std::string_view web_immutable = "public, max-age=31536000, immutable";

std::string_view content_type_for(std::string_view rel);

// What one request asks for: the path relative to the web directory
// ("index.html" for "/"), or nothing when the target is refused (a "..",
// a control character, a segment that starts with ".").
std::optional<std::string> requested_path(std::string_view received);

// Whether a path that is not served falls back to index.html.
bool falls_back_to_index(std::string_view rel);

// Binds the address ("host:port"), logs, and serves until the runtime
// stops; a bind failure is logged and ends only this task.
boost::asio::awaitable<void> serve_web_client(std::string address, std::filesystem::path web_dir);

// Answers one request on `socket` and closes it; errors are swallowed.
// `deadline` bounds the wait for the request and, from then, the whole answer
// with the time a file of its size earns at `rate` bytes a second.
boost::asio::awaitable<void> serve_static_request(boost::asio::ip::tcp::socket socket, std::filesystem::path web_dir,
                                                  std::chrono::steady_clock::duration deadline = web_io_deadline,
                                                  uint64_t rate = web_min_answer_rate);

}  // namespace zezozuzizovu
