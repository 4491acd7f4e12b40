// Fetching one image into the store. The download streams straight into the
// partial file so that an interruption costs only what was not yet received.
#include "sandbox/fetch.hpp"

#include <utility>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url.hpp>

#include <fmt/format.h>

#include "base/blocking.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/syscall.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;

namespace ferrowlight_sandbox {
namespace {

// Rounds of obtaining and hashing the archive. Only a digest mismatch starts another round; a
// failed download leaves fetch_image at once.
constexpr int attempts = 2;
constexpr size_t hash_read = 1 << 20;

struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string host_header;
  std::string target;
};

Target parse_target(const std::string& text) {
  auto r = boost::urls::parse_uri(text);
  if (!r) throw base::errorf("{} is not a URL", text);
  const boost::urls::url_view& u = *r;
  Target t;
  if (u.scheme() == "https")
    t.tls = true;
  else if (u.scheme() != "http")
    throw base::errorf("{}: only http and https are supported", text);
  t.host = u.host_address();
  if (t.host.empty()) throw base::errorf("{} has no host", text);
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u.encoded_host_and_port());
  t.target = std::string(u.encoded_path());
  if (t.target.empty()) t.target = "/";
  if (u.has_query()) t.target += "?" + std::string(u.encoded_query());
  return t;
}

std::optional<std::string> resolve_location(const std::string& base, std::string_view location) {
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return std::nullopt;
  boost::urls::url dest;
  if (!boost::urls::resolve(*b, *ref, dest)) return std::nullopt;
  return std::string(dest.buffer());
}

std::string stall_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("no data received for {} s", limit.count() / 1000);
  return fmt::format("no data received for {} ms", limit.count());
}

// Other 3xx codes, such as 304, are not followed and end as an HTTP error in exchange.
bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one request ended with: a redirect to follow, or the body written.
struct Hop {
  // Empty when the body has arrived in full.
  std::optional<std::string> location;
};

// What stays the same over all redirects of one download. It holds references, so it must not
// outlive the download_file call that builds it. `existing` stays right from hop to hop because a
// followed redirect writes nothing to the file.
struct Job {
  const DownloadClient& client;
  const fs::path& destination;
  std::uint64_t expected;
  std::uint64_t existing;
  const std::function<void(std::uint64_t, std::uint64_t)>& report;
};

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = base::retry_eintr([&] { return ::write(fd, p, n); });
    if (w < 0) {
      throw base::Error(base::os_error_text(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Sends one GET and streams the body to the destination. `stream` carries the HTTP traffic and is
// either the plain or the TLS stream; `tcp` is the layer under it, or the same object, and is
// where the deadlines are set.
template <class Stream>
asio::awaitable<Hop> exchange(Stream& stream, beast::tcp_stream& tcp, const std::string& url, const Target& t,
                              const Job& job) {
  http::request<http::empty_body> req{http::verb::get, t.target, 11};
  req.set(http::field::host, t.host_header);
  req.set(http::field::user_agent, job.client.user_agent);
  // With 1000 bytes on disk this asks for "bytes=1000-", the rest of the file.
  if (job.existing > 0) req.set(http::field::range, fmt::format("bytes={}-", job.existing));
  beast::error_code ec;
  // The deadline is absolute once set, so it is renewed before each step. It therefore limits the
  // silence between pieces, not the length of the whole download.
  tcp.expires_after(job.client.stall_limit);
  co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  // Beast's default limit for a response body is far below the size of an image; the expected size
  // is enforced in the loop instead.
  parser.body_limit(boost::none);
  if (!ec) {
    tcp.expires_after(job.client.stall_limit);
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec == beast::error::timeout) throw base::Error({"GET " + url, stall_text(job.client.stall_limit)});
  if (ec) throw base::Error({"GET " + url, ec.message()});

  const auto& head = parser.get();
  const unsigned status = head.result_int();
  if (is_redirect(status)) {
    auto loc = head.find(http::field::location);
    if (loc != head.end()) co_return Hop{std::string(loc->value())};
  }
  // A redirect status without a Location header also ends up here.
  if (status < 200 || status > 299)
    throw base::errorf("GET {}: HTTP {} {}", url, status, std::string(http::obsolete_reason(head.result())));

  std::uint64_t done = 0;
  base::UniqueFd fd;
  // Only a 206 continues the file. A server that ignores the range answers 200 with the whole
  // body, so the file is then truncated and `done` counts from zero; appending would double the
  // beginning.
  if (status == 206 && job.existing > 0) {
    fd = base::UniqueFd(::open(job.destination.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    done = job.existing;
  } else {
    fd = base::UniqueFd(::open(job.destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  }
  if (!fd) throw base::Error(base::os_error_text(errno));

  std::vector<char> chunk(64 * 1024);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    tcp.expires_after(job.client.stall_limit);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    // The parser lowers `size` to the room left over: 65536 offered and 60000 left means 5536
    // bytes arrived.
    const size_t got = chunk.size() - parser.get().body().size;
    // Data is written before the error is looked at, so bytes that arrive together with a failure
    // still count for the next resume.
    if (got > 0) {
      write_all(fd.get(), chunk.data(), got);
      done += got;
      // The check comes after the write, so the file can end up longer than expected. The next
      // download_file call sees that and starts again from nothing.
      if (done > job.expected)
        throw base::errorf("{}: server sent more than the expected {} bytes", url, job.expected);
      job.report(done, job.expected);
    }
    // need_buffer only says that the chunk is full and more body follows; the next round offers
    // the buffer afresh.
    if (ec == http::error::need_buffer) {
      ec = {};
      continue;
    }
    // A connection that ends early ends the body; the length check says so.
    if (ec == http::error::partial_message || ec == http::error::end_of_stream || ec == asio::ssl::error::stream_truncated)
      break;
    if (ec == beast::error::timeout) throw base::Error({"reading " + url, stall_text(job.client.stall_limit)});
    if (ec) throw base::Error({"reading " + url, ec.message()});
  }
  // Closed by hand because a close can report a late write error, which a destructor would have no
  // way to pass on. release() comes first so that the descriptor is not closed twice.
  if (::close(fd.release()) != 0) throw base::Error(base::os_error_text(errno));
  // A short body fails here but the bytes stay on disk, so a later call asks only for the
  // remainder.
  if (done != job.expected) throw base::errorf("{}: got {} bytes, expected {}", url, done, job.expected);
  co_return Hop{};
}

// Opens a fresh connection for one URL, since a redirect may lead to another host, port or scheme,
// and hands it to exchange.
asio::awaitable<Hop> request_once(const std::string& url, const Job& job) {
  Target t = parse_target(url);
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  beast::error_code ec;
  auto endpoints = co_await resolver.async_resolve(t.host, t.port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw base::Error({"GET " + url, ec.message()});
  beast::tcp_stream tcp(ex);
  tcp.expires_after(job.client.stall_limit);
  co_await tcp.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::error::timeout) throw base::Error({"GET " + url, stall_text(job.client.stall_limit)});
  if (ec) throw base::Error({"GET " + url, ec.message()});
  if (!t.tls) co_return co_await exchange(tcp, tcp, url, t, job);

  // The TCP stream moves into the TLS stream here. From now on `tcp` is empty and deadlines go
  // through next_layer().
  beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp), *job.client.tls);
  boost::system::error_code addr_ec;
  asio::ip::make_address(t.host, addr_ec);
  // Server name indication carries host names only, so it is left out when the host parses as an
  // IP address.
  if (addr_ec && !SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str()))
    throw base::Error({"GET " + url, "setting the server name"});
  tls.set_verify_mode(asio::ssl::verify_peer);
  // verify_peer checks the chain against the context's trust roots; this callback adds that the
  // certificate was issued for the host asked for. Both must be set before the handshake.
  tls.set_verify_callback(asio::ssl::host_name_verification(t.host));
  tls.next_layer().expires_after(job.client.stall_limit);
  co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw base::Error({"GET " + url, ec.message()});
  co_return co_await exchange(tls, tls.next_layer(), url, t, job);
}

std::optional<std::uint64_t> file_length(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return n;
}

// "./a/b" -> "a/b"; refuses what would leave the target directory.
std::string member_path(const char* raw, const char* what) {
  if (!raw) throw base::errorf("a member without a {}", what);
  std::string_view p = raw;
  if (!p.empty() && p[0] == '/') throw base::errorf("member {}: absolute path", raw);
  std::string out;
  size_t i = 0;
  // The bound includes p.size() so that the last component, which has no slash after it, is
  // handled too. "./a//b/" gives "a/b", and "." or "./" gives an empty string, meaning the root.
  // Only a whole component of ".." is refused, so "a..b" passes.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part == "..") throw base::errorf("member {}: path contains \"..\"", raw);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    i = j + 1;
  }
  return out;
}

// Copies the members one by one, checking and rewriting each header before anything of that member
// reaches the disk. Members written before a refusal stay there, so the caller needs a directory
// it can throw away.
void unpack_members(archive* in, archive* out, const fs::path& root, std::uint64_t max_bytes,
                    std::uint64_t max_entries) {
  std::uint64_t total = 0, entries = 0;
  std::vector<char> buf;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(in, &e);
    if (r == ARCHIVE_EOF) break;
    // libarchive's codes fall with severity: warnings are accepted, while ARCHIVE_FAILED and
    // ARCHIVE_FATAL lie below ARCHIVE_WARN and stop the unpacking.
    if (r < ARCHIVE_WARN) throw base::Error(archive_error_string(in) ? archive_error_string(in) : "read failed");
    if (++entries > max_entries) throw base::errorf("the archive holds more than {} members", max_entries);
    std::string rel = member_path(archive_entry_pathname(e), "name");
    // Points into the entry, so it is used only until the path is replaced further down. The call
    // above has already refused a null name.
    const char* raw = archive_entry_pathname(e);
    const char* hardlink = archive_entry_hardlink(e);
    const auto type = archive_entry_filetype(e);
    if (!hardlink && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      throw base::errorf("member {}: device nodes and other special files are not allowed", raw);
    // The root directory itself keeps the permissions it was made with.
    if (rel.empty()) {
      if (type == AE_IFDIR && !hardlink) continue;
      throw base::errorf("member {}: not a directory", raw);
    }
    if (hardlink) {
      std::string target = member_path(hardlink, "link target");
      if (target.empty()) throw base::errorf("member {}: link to the target directory", raw);
      // A hard link names its target relative to the archive. Without the root in front,
      // libarchive would look for it from the process's working directory.
      archive_entry_set_hardlink(e, (root / target).c_str());
    }
    if (type == AE_IFREG && !hardlink) {
      // Counts the size declared in the header, before the data is read. With a bound of 100,
      // members of 60 and 41 bytes make 101, and the second is refused before its file is created.
      // Hard links add nothing, as they share existing contents.
      total += static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0));
      if (max_bytes > 0 && total > max_bytes)
        throw base::errorf("member {}: the archive unpacks to more than the expected {} bytes", raw, max_bytes);
    }
    // Set-id bits of an image never take effect for the sandbox's users.
    archive_entry_set_perm(e, archive_entry_perm(e) & 01777);
    archive_entry_set_pathname(e, (root / rel).c_str());
    if (archive_write_header(out, e) < ARCHIVE_WARN) throw base::Error(archive_error_string(out));
    // Hard links, folders and symbolic links are complete with their header, so only regular files
    // with contents have blocks to copy.
    if (type == AE_IFREG && !hardlink && archive_entry_size(e) > 0) {
      const void* block;
      size_t size;
      la_int64_t offset;
      for (;;) {
        r = archive_read_data_block(in, &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) throw base::Error(archive_error_string(in));
        // Each block carries its own offset, so a sparse file's holes are kept instead of being
        // closed up.
        if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN)
          throw base::Error(archive_error_string(out));
      }
    }
    if (archive_write_finish_entry(out) < ARCHIVE_WARN) throw base::Error(archive_error_string(out));
  }
  // libarchive puts off some directory permissions and times until the close, so that a read-only
  // folder can still be filled. Closing here rather than leaving it to the free makes errors from
  // that step visible.
  if (archive_write_close(out) < ARCHIVE_WARN) throw base::Error(archive_error_string(out));
}

}  // namespace

DownloadClient build_download_client() {
  DownloadClient c;
  c.tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  c.tls->set_default_verify_paths(ec);
  if (ec) throw base::Error({"building the download client", ec.message()});
  return c;
}

// Resumes from whatever length is on disk and follows redirects until a body is complete. It
// judges by length alone; fetch_image checks the contents afterwards.
asio::awaitable<void> download_file(const DownloadClient& client, const std::string& url, const fs::path& destination,
                                    std::uint64_t expected_size,
                                    const std::function<void(std::uint64_t, std::uint64_t)>& report) {
  std::uint64_t existing = file_length(destination).value_or(0);
  if (existing == expected_size) {
    report(existing, existing);
    co_return;
  }
  // A file longer than the target cannot be a beginning of it. Even if the removal fails,
  // `existing` at 0 means no range is asked for and exchange truncates the file.
  if (existing > expected_size) {
    std::error_code ignored;
    fs::remove(destination, ignored);
    existing = 0;
  }
  Job job{client, destination, expected_size, existing, report};
  std::string current = url;
  for (int hop = 0;; ++hop) {
    Hop h = co_await request_once(current, job);
    if (!h.location) co_return;
    // With a limit of 10, hops 0 to 9 may each redirect and the redirect answered to hop 10
    // throws, so at most 11 requests are made.
    if (hop >= client.max_redirects) throw base::errorf("GET {}: more than {} redirects", url, client.max_redirects);
    auto next = resolve_location(current, *h.location);
    if (!next) throw base::errorf("GET {}: bad redirect location {}", current, *h.location);
    current = std::move(*next);
  }
}

// Reads the whole file in 1 MiB pieces and returns 64 lowercase hex digits. fetch_image runs it
// through run_blocking to keep the long read out of the coroutine.
std::string hash_file_blocking(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw base::os_error("opening " + path.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw base::Error("starting SHA-256");
  std::vector<unsigned char> buf(hash_read);
  for (;;) {
    ssize_t n = base::retry_eintr([&] { return ::read(fd.get(), buf.data(), buf.size()); });
    if (n < 0) {
      throw base::Error(base::os_error_text(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

void unpack_archive(const fs::path& archive_path, const fs::path& directory, std::uint64_t max_bytes,
                    std::uint64_t max_entries) {
  // libarchive does not take over a descriptor given to archive_read_open_fd. Declared before the
  // readers, it is closed after them.
  base::UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw base::os_error("opening " + archive_path.string());
  std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(), archive_read_free);
  std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(), archive_write_free);
  base::with_context("unpacking " + archive_path.string(), [&] {
    if (!in || !out) throw base::Error("out of memory");
    archive_read_support_filter_zstd(in.get());
    archive_read_support_format_tar(in.get());
    if (archive_read_open_fd(in.get(), fd.get(), 1 << 20) != ARCHIVE_OK) throw base::Error(archive_error_string(in.get()));
    // Member names are joined to the real path of the target; no link on
    // the way may redirect them.
    std::error_code ec;
    fs::path root = fs::canonical(directory, ec);
    if (ec) throw base::os_error("resolving " + directory.string(), ec.value());
    // Ownership is not among the options, so the files belong to the user running this process
    // whatever the archive says.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    unpack_members(in.get(), out.get(), root, max_bytes, max_entries);
  });
}

// Obtains the archive, checks its digest, unpacks it into a temporary directory and renames that
// into place. Progress reports carry a pointer to `image`, so a receiver that keeps one must not
// outlive it.
asio::awaitable<fs::path> fetch_image(const ImageStore& store, const Image& image, const ProgressFn& progress,
                                      const DownloadClient* given_client) {
  const fs::path dir = image_dir(store, image);
  if (image_complete(store, image)) {
    progress(progress::Ready{&image, dir});
    co_return dir;
  }
  std::error_code ec;
  const fs::path downloads = store.root / "downloads";
  fs::create_directories(downloads, ec);
  if (ec) throw base::Error(base::os_error_text(ec.value()));
  // The name is the same on every call, which is how a later call finds an interrupted download
  // and resumes it.
  const fs::path part = downloads / image.file;

  for (int attempt = 1;; ++attempt) {
    if (store.from_dir) {
      const fs::path source = *store.from_dir / image.file;
      if (!fs::is_regular_file(source, ec))
        throw base::errorf("image {}: {} not found in {}", image.name, image.file, store.from_dir->string());
      // A hard link costs no copying. It fails across file systems or when `part` exists already,
      // and then the contents are copied over it.
      if (::link(source.c_str(), part.c_str()) != 0) {
        auto copy = [source, part] {
          std::error_code cec;
          fs::copy_file(source, part, fs::copy_options::overwrite_existing, cec);
          if (cec) throw base::os_error("copying " + source.string(), cec.value());
          return true;
        };
        co_await base::run_blocking<bool>(std::move(copy));
      }
      progress(progress::Downloading{&image, image.size, image.size});
    } else {
      // Lives outside the try block's call so that `client` stays valid while the download is
      // suspended.
      std::optional<DownloadClient> own;
      if (!given_client) own = build_download_client();
      const DownloadClient& client = given_client ? *given_client : *own;
      auto report = [&](std::uint64_t done, std::uint64_t total) {
        progress(progress::Downloading{&image, done, total});
      };
      try {
        co_await download_file(client, image.url, part, image.size, report);
      } catch (const base::Error& e) {
        throw e.context("downloading image " + image.name);
      }
    }
    progress(progress::Verifying{&image});
    auto hash = [part] { return hash_file_blocking(part); };
    std::string digest = co_await base::run_blocking<std::string>(std::move(hash));
    if (digest == image.sha256) break;
    std::error_code ignored;
    // The bad file has to go: at full length, download_file would take it as finished and the next
    // round would hash the same bytes again.
    fs::remove(part, ignored);
    if (attempt >= attempts)
      throw base::errorf("image {}: sha256 mismatch (got {}, manifest says {})", image.name, digest, image.sha256);
  }

  progress(progress::Unpacking{&image});
  const fs::path tmp = store.root / "images" / ("." + image_stem(image) + ".tmp");
  // symlink_status does not follow links, so even a dangling link left under this name is found.
  // Leftovers of an interrupted run are cleared so that their files cannot mix with the new tree.
  if (fs::symlink_status(tmp, ec).type() != fs::file_type::not_found && !ec) {
    fs::remove_all(tmp, ec);
    if (ec) throw base::Error(base::os_error_text(ec.value()));
  }
  fs::create_directories(tmp, ec);
  if (ec) throw base::Error(base::os_error_text(ec.value()));
  const std::uint64_t bound = image.unpacked_size;
  // The manifest's count bounds what the byte bound cannot: folders, links
  // and empty files cost the disk without adding to the contents' total.
  const std::uint64_t entries = image.files > 0 ? image.files : max_archive_entries;
  // Captures copies, so the job does not depend on this coroutine's locals.
  auto unpack = [part, tmp, bound, entries] {
    unpack_archive(part, tmp, bound, entries);
    return true;
  };
  co_await base::run_blocking<bool>(std::move(unpack));
  {
    // Written only once unpacking has succeeded, and before the rename, so the tree arrives at its
    // final place already marked.
    base::UniqueFd m(::open((tmp / complete_marker).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!m) throw base::Error(base::os_error_text(errno));
    std::string text = image.sha256 + "\n";
    write_all(m.get(), text.data(), text.size());
    if (::close(m.release()) != 0) throw base::Error(base::os_error_text(errno));
  }
  // A directory cannot be renamed onto one that has contents, so an earlier tree at the final
  // place is removed first.
  if (fs::exists(dir, ec)) {
    fs::remove_all(dir, ec);
    if (ec) throw base::Error(base::os_error_text(ec.value()));
  }
  fs::rename(tmp, dir, ec);
  if (ec) throw base::Error({"moving " + dir.string() + " into place", base::os_error_text(ec.value())});
  std::error_code ignored;
  // When `part` is a hard link this removes just that name, and the source file keeps its
  // contents. A failure is ignored because the image is already in place.
  fs::remove(part, ignored);
  progress(progress::Ready{&image, dir});
  co_return dir;
}

}  // namespace ferrowlight_sandbox
