/*
 * Publishes an endpoint's address as a small text file, finds it again by id and removes it.
 * address_text makes the lines that publish_address writes to a temporary file and renames into
 * place, and lookup_address parses the same lines back. Readers treat a missing, foreign or odd
 * file as no entry, while publishing throws with the step that failed.
 */
#include "p2p/directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/syscall.hpp"

namespace p2p::detail {
namespace {

// An entry is a few lines; anything bigger is not one of ours.
constexpr size_t max_entry = 64 * 1024;

// The directory must be a real directory of ours that nobody else can
// write or list; we make it when it is missing.
void ensure_private_dir(const std::filesystem::path& dir) {
  // An existing directory is fine here; the checks below decide whether it will do.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw base::os_error(fmt::format("creating {}", dir.string()));
  struct stat st {};
  // lstat, not stat: a symbolic link put at this path fails the directory test instead of being
  // followed.
  if (::lstat(dir.c_str(), &st) != 0) throw base::os_error(fmt::format("reading {}", dir.string()));
  if (!S_ISDIR(st.st_mode)) throw base::errorf("{} is not a directory", dir.string());
  if (st.st_uid != ::geteuid()) throw base::errorf("{} belongs to another user", dir.string());
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    throw base::os_error(fmt::format("protecting {}", dir.string()));
}

std::optional<std::string> read_entry(const std::filesystem::path& file) {
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  struct stat st {};
  // Checked on the open descriptor, so the file examined is the one read even if the name is
  // replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      static_cast<size_t>(st.st_size) > max_entry)
    return std::nullopt;
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = base::retry_eintr([&] { return ::read(fd.get(), text.data() + got, text.size() - got); });
    // End of file or an error ends the loop, and resize then cuts the text to what was read.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

}  // namespace

std::string address_text(const EndpointAddr& addr) {
  std::string text;
  for (const auto& a : addr.direct_addresses) text += "direct " + base::socket_addr_to_string(a) + "\n";
  for (const auto& u : addr.relay_urls) text += "relay " + u + "\n";
  return text;
}

std::filesystem::path publish_address(const std::filesystem::path& dir, const EndpointAddr& addr) {
  return base::with_context(fmt::format("publishing the endpoint address in {}", dir.string()), [&] {
    ensure_private_dir(dir);
    const auto file = dir / endpoint_id_to_string(addr.id);
    // The process id keeps two processes that publish the same id off each other's temporary file;
    // the unlink below clears one left by an earlier process with that number.
    const auto tmp = dir / fmt::format(".{}.{}", endpoint_id_to_string(addr.id), ::getpid());
    const std::string text = address_text(addr);
    ::unlink(tmp.c_str());
    base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) throw base::os_error(fmt::format("creating {}", tmp.string()));
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = base::retry_eintr([&] { return ::write(fd.get(), text.data() + done, text.size() - done); });
      if (n < 0) {
        // Saved first because unlink may overwrite errno.
        int err = errno;
        ::unlink(tmp.c_str());
        throw base::os_error(fmt::format("writing {}", tmp.string()), err);
      }
      done += static_cast<size_t>(n);
    }
    fd.reset();
    // rename replaces an old entry in one step, so a reader sees the old text or the new, not half
    // of one.
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      throw base::os_error(fmt::format("renaming {}", tmp.string()), err);
    }
    return file;
  });
}

void withdraw_address(const std::filesystem::path& file, const std::string& text) {
  auto current = read_entry(file);
  if (current && *current == text) ::unlink(file.c_str());
}

std::optional<EndpointAddr> lookup_address(const std::filesystem::path& dir, const EndpointId& id) {
  struct stat st {};
  // Group or other write permission is enough to ignore the directory, as someone else could have
  // planted entries in it.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
    return std::nullopt;
  auto text = read_entry(dir / endpoint_id_to_string(id));
  if (!text) return std::nullopt;
  EndpointAddr addr;
  addr.id = id;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline is still parsed, and rest then becomes empty, which ends the
    // loop.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.starts_with("direct ")) {
      if (auto a = base::parse_socket_addr(line.substr(7))) addr.direct_addresses.insert(*a);
    } else if (line.starts_with("relay ")) {
      addr.relay_urls.insert(std::string(line.substr(6)));
    }
  }
  // Relay lines alone give nothing to dial, so such an entry counts as none.
  if (addr.direct_addresses.empty()) return std::nullopt;
  return addr;
}

}  // namespace p2p::detail
