#include "core/identity_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/decimal.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/syscall.hpp"
#include "base/text.hpp"
#include "p2p/endpoint.hpp"

namespace zezozuzizovu {

namespace {

// The text without white space at both ends; nullopt when it is not UTF-8.
std::optional<std::string_view> trimmed_text(std::string_view s) {
  if (!base::valid_utf8(s)) return std::nullopt;
  return base::trim_white_space(s);
}

// The key file is written in lower case, and read only so.
int hex_value(char c) { return c >= 'A' && c <= 'F' ? -1 : base::hex_digit(c); }

std::string key_path(const StateHome& home) { return (home.home / identity_key_file).string(); }

// The whole file, or nullopt when it does not exist. Whoever can replace
// the key file holds the seed tickets are signed with: only a regular file
// of ours that no one else can read is taken.
std::optional<std::string> read_key_file(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP)
      throw base::errorf("{} is a symbolic link; remove it, and the daemon makes a new identity", path);
    throw base::os_error(fmt::format("reading {}", path));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) < 0) throw base::os_error(fmt::format("reading {}", path));
  if (!S_ISREG(st.st_mode))
    throw base::errorf("{} is not a regular file; remove it, and the daemon makes a new identity", path);
  if (st.st_uid != ::geteuid())
    throw base::errorf("{} belongs to uid {}, not to this user (uid {}); remove it, and the daemon makes a new identity",
                       path, st.st_uid, ::geteuid());
  if ((st.st_mode & 077) != 0)
    throw base::errorf("{} is open to group or others (mode {:o}); run `chmod 600 {}`", path, st.st_mode & 07777, path);
  std::string text;
  char buf[512];
  for (;;) {
    const ssize_t n = base::with_context(fmt::format("reading {}", path), [&] {
      return base::checked_call([&] { return ::read(fd.get(), buf, sizeof buf); }, "read(fd {}, {} bytes)", fd.get(),
                                sizeof buf);
    });
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // A key file is 65 bytes; anything far larger is not one.
    if (text.size() > 4096) throw base::errorf("reading {}: the file is far larger than a key", path);
  }
  return text;
}

// Writes a new key file; nullopt when another process made one first.
std::optional<p2p::SecretKey> create_key_file(const std::string& path) {
  // Exclusive create: a file that appeared meanwhile (or a planted link) is
  // never written through.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == EEXIST) return std::nullopt;
    throw base::os_error(fmt::format("writing {}", path));
  }
  p2p::SecretKey seed{};
  base::random_bytes(seed.data(), seed.size());
  std::string text;
  text.reserve(65);
  for (uint8_t b : seed) text += fmt::format("{:02x}", b);
  text += '\n';
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = base::retry_eintr([&] { return ::write(fd.get(), text.data() + done, text.size() - done); });
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      base::wipe(text.data(), text.size());
      base::wipe(seed.data(), seed.size());
      // Only a file this call created and never finished goes.
      ::unlink(path.c_str());
      throw base::os_error(fmt::format("writing {}", path), err);
    }
    done += static_cast<size_t>(n);
  }
  base::wipe(text.data(), text.size());
  (void)::fchmod(fd.get(), 0600);
  return seed;
}

}  // namespace

IdentitySecret::IdentitySecret(const p2p::SecretKey& seed) : seed_(seed), public_(p2p::public_key_of(seed)) {}

IdentitySecret::IdentitySecret(IdentitySecret&& other) noexcept : seed_(other.seed_), public_(other.public_) {
  base::wipe(other.seed_.data(), other.seed_.size());
}

IdentitySecret::~IdentitySecret() { base::wipe(seed_.data(), seed_.size()); }

p2p::SecretKey decode_identity_text(std::string_view text, const std::string& path) {
  auto t = trimmed_text(text);
  if (!t) throw base::Error(std::vector<std::string>{fmt::format("reading {}", path), "stream did not contain valid UTF-8"});
  const std::string_view digits = *t;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (hex_value(digits[i]) < 0) {
      auto cp = base::utf8_next(digits, i);
      std::string shown(digits.substr(i, cp ? cp->second : 1));
      throw base::Error(std::vector<std::string>{fmt::format("decoding {}", path),
                                                 fmt::format("invalid character '{}' at position {}", shown, i)});
    }
  }
  if (digits.size() % 2 != 0)
    throw base::Error(std::vector<std::string>{fmt::format("decoding {}", path), "odd number of digits"});
  if (digits.size() != 64) throw base::errorf("{} is not 32 bytes", path);
  p2p::SecretKey seed{};
  for (size_t i = 0; i < 32; ++i)
    seed[i] = static_cast<uint8_t>(hex_value(digits[2 * i]) * 16 + hex_value(digits[2 * i + 1]));
  return seed;
}

IdentitySecret load_identity_key(const StateHome& home) {
  const std::string path = key_path(home);
  // A second try covers a key file that another process created between
  // our read and our exclusive create.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto text = read_key_file(path)) {
      p2p::SecretKey seed = decode_identity_text(*text, path);
      base::wipe(text->data(), text->size());
      IdentitySecret secret(seed);
      base::wipe(seed.data(), seed.size());
      return secret;
    }
    if (auto seed = create_key_file(path)) {
      IdentitySecret secret(*seed);
      base::wipe(seed->data(), seed->size());
      return secret;
    }
  }
  throw base::errorf("reading {}: the file keeps appearing and vanishing", path);
}

IdentitySecret rotate_identity(const StateHome& home) {
  const std::string path = key_path(home);
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    const std::string old = (home.home / identity_key_old_file).string();
    if (::rename(path.c_str(), old.c_str()) < 0) throw base::os_error(fmt::format("moving {}", path));
    // The old secret still validates everything it signed: owner only.
    (void)::chmod(old.c_str(), 0600);
  }
  for (const char* name : {"web-clients.json", "ssh-issued.json"}) (void)::unlink((home.home / name).c_str());
  return load_identity_key(home);
}

std::filesystem::path check_state_dir(const std::filesystem::path& given) {
  // A link is followed once, here, and the folder it names is checked and
  // used from then on: re-pointing the link later moves nothing. Only a
  // link of this user (or root) is followed: whoever owns it may re-point it.
  std::filesystem::path home = given;
  struct stat st{};
  if (::lstat(given.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
      throw base::errorf("the state directory {} is a symbolic link of uid {}, not of this user (uid {})",
                         given.string(), st.st_uid, ::geteuid());
    std::error_code ec;
    home = std::filesystem::canonical(given, ec);
    if (ec) throw base::os_error(fmt::format("resolving the state directory {}", given.string()), ec.value());
  }
  if (::stat(home.c_str(), &st) < 0) throw base::os_error(fmt::format("checking the state directory {}", home.string()));
  if (!S_ISDIR(st.st_mode)) throw base::errorf("the state directory {} is not a directory", home.string());
  const uid_t me = ::geteuid();
  if (st.st_uid != me)
    throw base::errorf("the state directory {} belongs to uid {}, not to this user (uid {})", home.string(),
                       st.st_uid, me);
  if ((st.st_mode & 022) != 0)
    throw base::errorf("the state directory {} is writable by group or others (mode {:o}); run `chmod 700 {}` or "
                       "choose another folder",
                       home.string(), st.st_mode & 07777, home.string());
  return home;
}

}  // namespace zezozuzizovu
