/*
 * Turns a GitHub token response into a login record, keeps it on disk as one JSON object and reads
 * it back. Saving swaps a finished file in by rename, so readers and writers need no lock between
 * them. Reading checks the size, then the encoding, then the fields, and stops at the first
 * failure. The keys are spelled out both where the text is written and where it is read, so a new
 * field has to go into both places.
 */
#include "github/token_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/syscall.hpp"
#include "base/text.hpp"
#include "github/apps.hpp"

namespace zezozuzizovu {

namespace gh = ferrowlight_ghproxy;

// The response gives lifetimes in seconds, which mean nothing once stored, so they are added to
// `now`: 600 at time 5000 is kept as 5600. A lifetime that is absent leaves its expiry empty,
// which is distinct from an expiry of 0.
TokenFile token_file_from_response(std::string client_id, std::string login, const gh::Tokens& tokens, uint64_t now) {
  TokenFile f;
  f.client_id = std::move(client_id);
  f.login = std::move(login);
  f.access_token = tokens.access_token;
  if (tokens.expires_in) f.expires_at = now + *tokens.expires_in;
  f.refresh_token = tokens.refresh_token;
  if (tokens.refresh_token_expires_in) f.refresh_expires_at = now + *tokens.refresh_token_expires_in;
  return f;
}

// The ordered JSON type keeps the keys in the order they are assigned here; the plain one would
// sort them. The replace handler swaps invalid UTF-8 for the replacement character, where the
// default handler would throw in the middle of a save.
std::string serialize_token_file(const TokenFile& file) {
  nlohmann::ordered_json j;
  j["client_id"] = file.client_id;
  j["login"] = file.login;
  j["access_token"] = file.access_token;
  // An empty optional is written as null instead of being left out, so the set of keys is the same
  // in each file.
  j["expires_at"] = file.expires_at ? nlohmann::ordered_json(*file.expires_at) : nullptr;
  j["refresh_token"] = file.refresh_token ? nlohmann::ordered_json(*file.refresh_token) : nullptr;
  j["refresh_expires_at"] = file.refresh_expires_at ? nlohmann::ordered_json(*file.refresh_expires_at) : nullptr;
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

[[noreturn]] void system_error(int err) { throw base::Error(base::os_error_text(err)); }

}  // namespace

void save_token_file(const TokenFile& file, const std::filesystem::path& path) {
  // A temporary of our own beside the file (never an existing one, never
  // through a link), so two writers cannot mix their files and a stale
  // temporary cannot lend its mode; synced before and after the rename, so
  // a crash leaves the old file or the new one, never an empty one.
  const std::filesystem::path dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  // A rename cannot cross file systems, hence the temporary in the target's own directory.
  // mkostemp overwrites the X's in place, so `tmpl` holds the real name only after the call.
  std::string tmpl = (dir / (path.filename().string() + ".tmp.XXXXXX")).string();
  base::UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd) system_error(errno);
  // Removes the temporary on each throw below. It copies `tmpl`, so it must be built after
  // mkostemp has filled in the name.
  struct Unlink {
    std::string path;
    bool keep = false;
    ~Unlink() {
      if (!keep) (void)::unlink(path.c_str());
    }
  } cleanup{tmpl};
  // Sets the exact mode whatever the umask took away, and does so before any token is written.
  if (::fchmod(fd.get(), 0600) < 0) system_error(errno);
  const std::string text = serialize_token_file(file);
  size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text. With 300 bytes and a first write of 100, the next
    // one starts at offset 100 and asks for 200.
    const ssize_t n = base::retry_eintr([&] { return ::write(fd.get(), text.data() + done, text.size() - done); });
    if (n < 0) {
      system_error(errno);
    }
    done += size_t(n);
  }
  if (::fsync(fd.get()) < 0) system_error(errno);
  if (::rename(tmpl.c_str(), path.c_str()) < 0) system_error(errno);
  // After the rename the temporary's name is gone, so there is nothing left to unlink.
  cleanup.keep = true;
  base::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new file is already in place here, so a directory that cannot be opened or synced is not
  // reported as a failed save.
  if (dfd) (void)::fsync(dfd.get());
}

std::optional<TokenFile> read_token_file(const std::filesystem::path& path) {
  using T = gh::RecordField::Type;
  const std::string shown = path.string();
  std::string text;
  {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      // Only a missing file counts as "no login". A file that exists but cannot be opened throws,
      // so the caller does not take it for a logged-out state.
      if (errno == ENOENT) return std::nullopt;
      throw base::os_error(fmt::format("reading {}", shown));
    }
    // A login is a few hundred bytes; anything far bigger is not ours.
    constexpr size_t limit = 1 << 20;
    char buf[8192];
    for (;;) {
      const ssize_t n = base::retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
      if (n < 0) {
        throw base::os_error(fmt::format("reading {}", shown));
      }
      if (n == 0) break;
      text.append(buf, size_t(n));
      // Checked after the append, so `text` can pass the limit by at most one buffer before the
      // throw. A file of exactly 1 MiB is still accepted.
      if (text.size() > limit) throw base::Error({fmt::format("reading {}", shown), "the file is too large"});
    }
  }
  if (!base::valid_utf8(text))
    throw base::Error({fmt::format("reading {}", shown), "stream did not contain valid UTF-8"});
  // The order of this list fixes the indices used for `v` below; moving an entry means moving its
  // index too.
  auto rec = gh::read_record(text, "TokenFile",
                             {{"client_id", T::Text, true},
                              {"login", T::Text, true},
                              {"access_token", T::Text, true},
                              {"expires_at", T::U64, false},
                              {"refresh_token", T::Text, false},
                              {"refresh_expires_at", T::U64, false}});
  if (auto* msg = std::get_if<std::string>(&rec)) throw base::Error({fmt::format("parsing {}", shown), *msg});
  auto& v = std::get<std::vector<gh::RecordValue>>(rec);
  // Moves the string out of the record, so each text value may be fetched once.
  auto text_of = [](gh::RecordValue& x) -> std::optional<std::string> {
    if (auto* s = std::get_if<std::string>(&x)) return std::move(*s);
    return std::nullopt;
  };
  auto num_of = [](const gh::RecordValue& x) -> std::optional<uint64_t> {
    if (auto* n = std::get_if<uint64_t>(&x)) return *n;
    return std::nullopt;
  };
  TokenFile f;
  // The three dereferences rely on read_record having refused a record that lacks a required
  // field.
  f.client_id = *text_of(v[0]);
  f.login = *text_of(v[1]);
  f.access_token = *text_of(v[2]);
  f.expires_at = num_of(v[3]);
  f.refresh_token = text_of(v[4]);
  f.refresh_expires_at = num_of(v[5]);
  return f;
}

// Without the check for an empty id, an unset app id would match a file whose client_id is empty
// too.
bool is_dangerous_token(const std::optional<TokenFile>& file) {
  const std::string_view id = dangerous_app().client_id;
  return file && !id.empty() && file->client_id == id;
}

}  // namespace zezozuzizovu
