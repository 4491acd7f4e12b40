#pragma once
// Making an image present: the archive downloaded (resuming a partial one)
// or taken from a local directory, its digest checked, unpacked beside its
// final place, marked complete and moved there.
#include <utility>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "sandbox/manifest.hpp"
#include "sandbox/store.hpp"

namespace boost::asio::ssl {
class context;
}

namespace ferrowlight_sandbox {

namespace progress {
struct Downloading {
  const Image* image;
  std::uint64_t done;
  std::optional<std::uint64_t> total;
};
struct Verifying { const Image* image; };
struct Unpacking { const Image* image; };
struct Ready {
  const Image* image;
  std::filesystem::path dir;
};
}  // namespace progress
using ImageProgress = std::variant<progress::Downloading, progress::Verifying, progress::Unpacking, progress::Ready>;
using ProgressFn = std::function<void(const ImageProgress&)>;

struct DownloadClient {
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::string user_agent = "ferrowlight-sandbox/0.0.1";
  // A server that sends nothing for this long fails the download (the
  // partial file stays and the next call resumes it).
  std::chrono::milliseconds stall_limit = std::chrono::seconds(60);
  int max_redirects = 10;
};

// Trust roots are the system's (SSL_CERT_FILE and SSL_CERT_DIR are honoured).
DownloadClient build_download_client();

// Brings `destination` to the full content of `url`; report(done, total).
boost::asio::awaitable<void> download_file(const DownloadClient& client, const std::string& url,
                                           const std::filesystem::path& destination, std::uint64_t expected_size,
                                           const std::function<void(std::uint64_t, std::uint64_t)>& report);

std::string hash_file_blocking(const std::filesystem::path& path);

// Members an archive may hold at most: far more than a root image has, and
// still a bound on the files one archive can make.
inline constexpr std::uint64_t max_archive_entries = 4'000'000;

// Unpacks a zstd tar into `directory`. Nothing is written outside it: member
// names that are absolute or hold "..", hard links whose target is absolute
// or holds "..", a member that would be written through a symbolic link
// already on disk, device nodes, fifos and other special files are refused.
// Symbolic links themselves may point anywhere (they are resolved inside the
// sandbox). Set-id bits are dropped, the regular files' sizes may not add up
// to more than `max_bytes` (0: no bound), and there may be at most
// `max_entries` members.
void unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& directory,
                    std::uint64_t max_bytes = 0, std::uint64_t max_entries = max_archive_entries);

// `client` is built per attempt when absent; tests pass their own.
boost::asio::awaitable<std::filesystem::path> fetch_image(const ImageStore& store, const Image& image,
                                                          const ProgressFn& progress,
                                                          const DownloadClient* client = nullptr);

}  // namespace ferrowlight_sandbox
