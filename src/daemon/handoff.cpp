/*
 * Carries the daemon's state across an upgrade as a Cap'n Proto message in a memory file.
 * Descriptors travel as bare numbers, which stay valid over exec once their close-on-exec flag is
 * cleared, so the message and the open descriptors belong together. The writer fills and frames
 * the message; the reader finds the file through an environment variable, checks the framing,
 * decodes, and compares the format number last. When decoding or that comparison fails, the
 * descriptors are left open and the file travels with the error, so the state can still be handed
 * back.
 */
#include "daemon/handoff.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <capnp/message.h>
#include <capnp/serialize.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/syscall.hpp"
#include "core/text.hpp"
#include "proto/access_level.hpp"
#include "proto/schema/handoff.capnp.h"
#include "proto/session_info.hpp"
#include "proto/text.hpp"
#include "proto/wire_records.hpp"
#include "core/log_targets.hpp"

namespace zezozuzizovu {

namespace proto = ferrowlight_proto;
namespace wire = ferrowlight_proto::handoff;

namespace {

// Counted in 8-byte words, so 8 KiB. A larger state spills into further segments, which is why the
// framing below handles several.
constexpr unsigned first_segment_words = 1024;
constexpr size_t read_buffer_bytes = 8192;
constexpr int nesting_limit = 32;

// A view, not a copy: the string must live until the setter has copied the bytes into the message.
// Used for paths, which may hold bytes that are not valid text.
kj::ArrayPtr<const kj::byte> bytes_of(const std::string& s) {
  return {reinterpret_cast<const kj::byte*>(s.data()), s.size()};
}

std::string data_string(capnp::Data::Reader d) { return std::string(reinterpret_cast<const char*>(d.begin()), d.size()); }

// The list must already have room for every pair, since Cap'n Proto lists cannot grow. Order and
// duplicate names are kept.
void write_pairs(capnp::List<wire::NameValue>::Builder list, const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (size_t i = 0; i < pairs.size(); ++i) {
    list[i].setName(proto::as_text(pairs[i].first));
    list[i].setValue(proto::as_text(pairs[i].second));
  }
}

std::vector<std::pair<std::string, std::string>> read_pairs(capnp::List<wire::NameValue>::Reader list) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(list.size());
  for (auto nv : list) out.emplace_back(proto::text_to_string(nv.getName()), proto::text_to_string(nv.getValue()));
  return out;
}

// Only the descriptor's number is written; `c` keeps ownership. An absent origin session becomes
// 0, which read_connection turns back into none, so 0 cannot be used as a real session id here.
void write_connection(wire::CarriedConnection::Builder b, const CarriedConnection& c) {
  b.setFd(c.fd.get());
  b.setAccess(uint16_t(c.access));
  b.setViewerId(c.viewer_id);
  b.setOriginSession(c.origin_session.value_or(0));
  b.setPendingInput(proto::as_data(c.pending_input));
  b.setClient(proto::as_text(c.client));
  // A builder starts zeroed, so the kind's data and pointer are clear.
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, connection_kind::Control>) {
          b.getKind().setControl();
        } else if constexpr (std::is_same_v<K, connection_kind::Attach>) {
          auto a = b.getKind().initAttach();
          a.setSession(k.session);
          a.setStreamTag(k.stream_tag);
          a.setPainted(k.painted);
        } else {
          auto cm = b.getKind().initControlMode();
          auto windows = cm.initWindows(static_cast<unsigned>(k.windows.size()));
          for (size_t i = 0; i < k.windows.size(); ++i) {
            windows[i].setWindow(k.windows[i].window);
            windows[i].setPaused(k.windows[i].paused);
          }
          // No current window is stored as 0 and read back as none.
          cm.setCurrentWindow(k.current_window.value_or(0));
          write_pairs(cm.initOptions(static_cast<unsigned>(k.options.size())), k.options);
          auto wo = cm.initWindowOptions(static_cast<unsigned>(k.window_options.size()));
          for (size_t i = 0; i < k.window_options.size(); ++i) {
            wo[i].setWindow(k.window_options[i].window);
            wo[i].setName(proto::as_text(k.window_options[i].name));
            wo[i].setValue(proto::as_text(k.window_options[i].value));
          }
          // A union rather than a zero marker, so a pause of 0 stays distinct from no pause at
          // all. The size below works the same way.
          if (k.pause_after) cm.getPauseAfter().setValue(*k.pause_after);
          else cm.getPauseAfter().setNone();
          if (k.size) {
            auto g = cm.getSize().initGiven();
            g.setWidth(k.size->first);
            g.setHeight(k.size->second);
          } else {
            cm.getSize().setNone();
          }
          cm.setCommandCount(k.command_count);
          cm.setNote(proto::as_text(k.note));
        }
      },
      c.kind);
}

// Field by field counterpart of decode_into; a field added to one needs its line in the other.
// Lists are initialised at their final length because they cannot be extended afterwards.
void fill_root(wire::HandoffState::Builder root, const HandoffState& s) {
  root.setFormat(s.format);
  root.setExecutable(bytes_of(s.executable));
  root.setVersion(proto::as_text(s.version));
  proto::write_text_list(root.initArgs(static_cast<unsigned>(s.args.size())), s.args);
  root.setNextSessionId(s.frozen.next_session_id);
  root.setNextViewerId(s.next_viewer_id);
  root.setNextApprovalId(s.next_approval_id);
  {
    auto ids = root.initPendingApprovalIds(static_cast<unsigned>(s.pending_approval_ids.size()));
    for (unsigned i = 0; i < ids.size(); ++i) ids.set(i, s.pending_approval_ids[i]);
  }

  const auto& sessions = s.frozen.sessions;
  auto ls = root.initSessions(static_cast<unsigned>(sessions.size()));
  for (size_t i = 0; i < sessions.size(); ++i) {
    const CarriedSession& c = sessions[i];
    auto b = ls[i];
    b.setId(c.id);
    proto::write_session_info(*c.info, b.initInfo());
    b.setOutputOffset(c.output_offset);
    b.setChildPid(c.child_pid);
    b.setExitAnnounced(c.exit_announced);
    b.setPtyClosed(c.pty_closed);
    // Three cases, kept apart on reading as 0, 1 and 2: no exit waiting, an exit whose status is
    // unknown, and an exit with a status.
    if (!c.pending_exit) b.getPendingExit().setNone();
    else if (!c.pending_exit->status) b.getPendingExit().setNoStatus();
    else b.getPendingExit().setStatus(*c.pending_exit->status);
    b.setPtyFd(c.pty_fd.get());
    b.setSnapshotFd(c.snapshot_fd.get());
  }

  const auto& sandboxes = s.frozen.sandboxes;
  auto lb = root.initSandboxes(static_cast<unsigned>(sandboxes.size()));
  for (size_t i = 0; i < sandboxes.size(); ++i) {
    const auto& [id, e] = sandboxes[i];
    lb[i].setSessionId(id);
    auto b = lb[i].initEntry();
    b.setInitPid(e.init_pid);
    b.setOwnsSandbox(e.owns_sandbox);
    write_pairs(b.initEnv(static_cast<unsigned>(e.env.size())), e.env);
    b.setWorkspace(bytes_of(e.workspace));
    b.setWorkspaceInside(bytes_of(e.workspace_inside));
    // An absent profile is written as empty text.
    b.setProfile(proto::as_text(e.profile.value_or(std::string())));
  }

  const auto& sockets = s.frozen.sockets;
  auto lk = root.initSessionSockets(static_cast<unsigned>(sockets.size()));
  for (size_t i = 0; i < sockets.size(); ++i) {
    lk[i].setSessionId(sockets[i].session_id);
    lk[i].setFd(sockets[i].fd.get());
    lk[i].setPath(bytes_of(sockets[i].path));
  }

  root.setControlSocketFd(s.control_socket_fd.get());

  // Without a proxy the pointer stays null, which is what hasProxy tests on the reading side.
  if (s.proxy) {
    auto p = root.initProxy();
    p.setListenerFd(s.proxy->listener_fd.get());
    write_pairs(p.initPasswords(static_cast<unsigned>(s.proxy->passwords.size())), s.proxy->passwords);
    auto pp = p.initProfiles(static_cast<unsigned>(s.proxy->profiles.size()));
    for (size_t i = 0; i < s.proxy->profiles.size(); ++i) {
      pp[i].setUser(proto::as_text(s.proxy->profiles[i].first));
      const auto& list = s.proxy->profiles[i].second;
      proto::write_text_list(pp[i].initProfiles(static_cast<unsigned>(list.size())), list);
    }
  }

  auto lj = root.initJoinPairs(static_cast<unsigned>(s.join_pairs.size()));
  for (size_t i = 0; i < s.join_pairs.size(); ++i) {
    lj[i].setRequester(s.join_pairs[i].first);
    lj[i].setTarget(s.join_pairs[i].second);
  }

  auto lc = root.initConnections(static_cast<unsigned>(s.connections.size()));
  for (size_t i = 0; i < s.connections.size(); ++i) write_connection(lc[i], s.connections[i]);
}

// Each piece goes out whole; no buffer in between.
void write_all(int fd, const void* data, size_t len) {
  auto* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    // write may take only part of the data, so the loop advances by what was accepted; a signal's
    // interruption is retried rather than reported.
    const ssize_t n = base::retry_eintr([&] { return ::write(fd, p, len); });
    if (n < 0) {
      throw base::Error(base::os_error_text(errno));
    }
    if (n == 0) throw base::Error("failed to write whole buffer");
    p += n;
    len -= static_cast<size_t>(n);
  }
}

void write_stream_framing(int fd, capnp::MessageBuilder& message) {
  auto segments = message.getSegmentsForOutput();
  // The segment table: count - 1, then each size in words, padded to a word.
  std::vector<uint32_t> table;
  // Two segments of 1024 and 30 words give the entries 1, 1024, 30 and one zero of padding, 16
  // bytes in all. A single segment gives two entries and needs no padding.
  table.push_back(static_cast<uint32_t>(segments.size() - 1));
  for (auto seg : segments) table.push_back(static_cast<uint32_t>(seg.size()));
  if (table.size() % 2) table.push_back(0);
  write_all(fd, table.data(), table.size() * sizeof(uint32_t));
  for (auto seg : segments) write_all(fd, seg.begin(), seg.size() * sizeof(capnp::word));
}

// An access number outside the schema fails the whole state, unlike an unknown kind, which costs
// only its own connection. The kind comes from the caller, which has already decoded it.
CarriedConnection read_connection(wire::CarriedConnection::Reader r, const ConnectionKind& kind) {
  CarriedConnection c;
  const uint16_t access = r.getAccess();
  auto level = proto::access_level_from(access);
  if (!level) throw proto::not_in_schema(access);
  c.access = *level;
  c.viewer_id = r.getViewerId();
  if (r.getOriginSession() != 0) c.origin_session = r.getOriginSession();
  c.pending_input = proto::data_to_bytes(r.getPendingInput());
  c.client = proto::text_to_string(r.getClient());
  c.kind = kind;
  // Taken last, after the steps that can throw: an earlier owner would close the descriptor while
  // unwinding, and a refused state needs it open.
  c.fd.reset(r.getFd());
  return c;
}

CarriedControlClient read_control_client(wire::CarriedControlClient::Reader r) {
  CarriedControlClient c;
  for (auto w : r.getWindows()) c.windows.push_back({w.getWindow(), w.getPaused()});
  if (r.getCurrentWindow() != 0) c.current_window = r.getCurrentWindow();
  c.options = read_pairs(r.getOptions());
  for (auto o : r.getWindowOptions())
    c.window_options.push_back({o.getWindow(), proto::text_to_string(o.getName()), proto::text_to_string(o.getValue())});
  // The tag is compared as a number because a message from another schema may hold a value the
  // enum does not name; such a value is refused instead of being read as one of the known cases.
  const auto pause_which = uint16_t(r.getPauseAfter().which());
  if (pause_which > 1) throw proto::not_in_schema(pause_which);
  if (pause_which == 1) c.pause_after = r.getPauseAfter().getValue();
  const auto size_which = uint16_t(r.getSize().which());
  if (size_which > 1) throw proto::not_in_schema(size_which);
  if (size_which == 1) c.size = std::pair{r.getSize().getGiven().getWidth(), r.getSize().getGiven().getHeight()};
  c.command_count = r.getCommandCount();
  c.note = proto::text_to_string(r.getNote());
  return c;
}

// Fills the caller's state piece by piece, so that after a failure the caller can still reach the
// descriptors already taken. Strings and lists are copied out, leaving nothing in `s` that points
// into the message.
void decode_into(wire::HandoffState::Reader root, HandoffState& s) {
  for (auto r : root.getSessions()) {
    CarriedSession c;
    c.id = r.getId();
    c.info = proto::read_session_info(r.getInfo());
    c.output_offset = r.getOutputOffset();
    c.child_pid = r.getChildPid();
    c.exit_announced = r.getExitAnnounced();
    c.pty_closed = r.getPtyClosed();
    const auto which = uint16_t(r.getPendingExit().which());
    if (which == 1) c.pending_exit = PendingExit{std::nullopt};
    else if (which == 2) c.pending_exit = PendingExit{r.getPendingExit().getStatus()};
    else if (which != 0) throw proto::not_in_schema(which);
    // Both descriptors get their owner only after the exit tag has been checked, so a refused tag
    // does not close them.
    c.pty_fd.reset(r.getPtyFd());
    c.snapshot_fd.reset(r.getSnapshotFd());
    s.frozen.sessions.push_back(std::move(c));
  }
  for (auto r : root.getSandboxes()) {
    auto e = r.getEntry();
    SandboxEntry entry;
    entry.init_pid = e.getInitPid();
    entry.owns_sandbox = e.getOwnsSandbox();
    entry.env = read_pairs(e.getEnv());
    entry.workspace = data_string(e.getWorkspace());
    entry.workspace_inside = data_string(e.getWorkspaceInside());
    entry.profile = proto::text_to_optional_string(e.getProfile());
    s.frozen.sandboxes.emplace_back(r.getSessionId(), std::move(entry));
  }
  for (auto r : root.getSessionSockets())
    s.frozen.sockets.push_back(CarriedSocket{r.getSessionId(), base::UniqueFd(r.getFd()), data_string(r.getPath())});
  if (root.hasProxy()) {
    auto p = root.getProxy();
    CarriedProxy proxy;
    proxy.passwords = read_pairs(p.getPasswords());
    for (auto pp : p.getProfiles())
      proxy.profiles.emplace_back(proto::text_to_string(pp.getUser()), proto::read_text_list(pp.getProfiles()));
    // Owned only once the credentials have been read, for the same reason as the session
    // descriptors.
    proxy.listener_fd.reset(p.getListenerFd());
    s.proxy = std::move(proxy);
  }
  for (auto r : root.getJoinPairs()) s.join_pairs.emplace_back(r.getRequester(), r.getTarget());
  for (auto r : root.getConnections()) {
    const auto which = uint16_t(r.getKind().which());
    ConnectionKind kind;
    if (which == 0) {
      kind = connection_kind::Control{};
    } else if (which == 1) {
      auto a = r.getKind().getAttach();
      kind = connection_kind::Attach{a.getSession(), a.getStreamTag(), a.getPainted()};
    } else if (which == 2) {
      kind = read_control_client(r.getKind().getControlMode());
    } else {
      // An unknown kind does not fail the upgrade: the connection is logged, its descriptor closed
      // since nobody will serve it, and the loop goes on with the next.
      base::log::warn(log_target::handoff, "viewer {}: connection of unknown kind {} not continued", r.getViewerId(),
                      which);
      if (r.getFd() >= 0) ::close(r.getFd());
      continue;
    }
    s.connections.push_back(read_connection(r, kind));
  }
  // The format is only stored here; read_handoff_state compares it after decoding.
  s.format = root.getFormat();
  s.executable = data_string(root.getExecutable());
  s.version = proto::text_to_string(root.getVersion());
  s.args = proto::read_text_list(root.getArgs());
  s.frozen.next_session_id = root.getNextSessionId();
  s.next_viewer_id = root.getNextViewerId();
  s.next_approval_id = root.getNextApprovalId();
  for (uint64_t id : root.getPendingApprovalIds()) s.pending_approval_ids.push_back(id);
  s.control_socket_fd.reset(root.getControlSocketFd());
}

// Reads to the end through a buffer of read_buffer_bytes.
std::vector<capnp::word> read_words(int fd) {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> buf(read_buffer_bytes);
  for (;;) {
    const ssize_t n = base::retry_eintr([&] { return ::read(fd, buf.data(), buf.size()); });
    if (n < 0) {
      throw base::Error(base::os_error_text(errno));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf.begin(), buf.begin() + n);
  }
  // A word vector gives the alignment the in-place reader needs. The size is rounded up so the
  // copy fits, and a ragged end is then refused: 20 bytes make 3 words, but leave a remainder of
  // 4. An empty file returns no words and is refused by check_segment_table.
  std::vector<capnp::word> words((bytes.size() + sizeof(capnp::word) - 1) / sizeof(capnp::word));
  if (!bytes.empty()) std::memcpy(words.data(), bytes.data(), bytes.size());
  if (bytes.size() % sizeof(capnp::word)) throw base::Error("premature end of file");
  return words;
}

// The stream framing's table: 1 to 511 segments, all of them present.
void check_segment_table(const std::vector<capnp::word>& words) {
  if (words.empty()) throw base::Error("premature end of file");
  uint32_t first = 0;
  std::memcpy(&first, words.data(), sizeof first);
  // Widened before adding, so a first entry of UINT32_MAX becomes a huge count and is refused
  // instead of wrapping to 0.
  const uint64_t count = uint64_t(first) + 1;
  if (count > 511) throw base::errorf("message has too many segments ({})", count);
  // The count entry plus one per segment, two entries to a word, rounded up: 1 segment takes 1
  // word, 2 or 3 take 2.
  const uint64_t table_words = (count + 2) / 2;
  if (words.size() < table_words) throw base::Error("premature end of file");
  uint64_t total = table_words;
  const auto* sizes = reinterpret_cast<const uint32_t*>(words.data());
  // The check above guarantees these entries are present. The sum is 64-bit, so large sizes cannot
  // wrap it; words beyond the total are tolerated.
  for (uint64_t i = 0; i < count; ++i) total += sizes[1 + i];
  if (words.size() < total) throw base::Error("premature end of file");
}

// An optional sign, then digits, and nothing else, within the i32 range.
std::optional<int32_t> parse_fd_number(const std::string& text) {
  std::string_view v = text;
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  for (char ch : v)
    if (ch < '0' || ch > '9') return std::nullopt;
  int64_t value = 0;
  for (char ch : v) {
    value = value * 10 + (ch - '0');
    // Stops before a long run of digits can overflow. One more than INT32_MAX is let through
    // because "-2147483648" needs it; the range check after the sign refuses it when positive.
    if (value > int64_t(INT32_MAX) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

// What a refused state still tells: where to go back to.
std::optional<SalvagedHandoff> salvage(capnp::MessageReader& message) {
  try {
    auto root = message.getRoot<wire::HandoffState>();
    SalvagedHandoff s;
    s.executable = data_string(root.getExecutable());
    if (s.executable.empty()) return std::nullopt;
    // Arguments have their own handler: if they cannot be read, the executable alone is still
    // worth returning, with an empty list. Without an executable there is nothing to go back to,
    // hence nullopt above.
    try {
      s.args = proto::read_text_list(root.getArgs());
    } catch (const std::exception&) {
      s.args.clear();
    }
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Goes by the position in the variant, so reordering its alternatives would change the names.
std::string_view connection_kind_name(const ConnectionKind& kind) {
  switch (kind.index()) {
    case 0: return "control";
    case 1: return "attach";
    default: return "control mode";
  }
}

// Returns an owned memory file with its offset at the end. `state` keeps its descriptors, and
// their flags are untouched here: clear_cloexec_all has to run as well before exec.
base::UniqueFd write_handoff_state(const HandoffState& state) {
  base::UniqueFd fd = base::create_memfd("ferrowlight-handoff");
  try {
    capnp::MallocMessageBuilder message(first_segment_words);
    fill_root(message.initRoot<wire::HandoffState>(), state);
    write_stream_framing(fd.get(), message);
  } catch (const base::Error& e) {
    throw e.context("serialising the handoff state");
  } catch (const kj::Exception& e) {
    throw proto::capnp_error(e).context("serialising the handoff state");
  }
  // Cleared only once the message is complete; on failure the file is closed with its owner.
  base::set_cloexec(fd.get(), false);
  return fd;
}

// Gives up ownership without closing, so destroying the state leaves the descriptors open in the
// process.
void release_descriptors(HandoffState& s) {
  for (auto& c : s.frozen.sessions) {
    (void)c.pty_fd.release();
    (void)c.snapshot_fd.release();
  }
  for (auto& k : s.frozen.sockets) (void)k.fd.release();
  if (s.proxy) (void)s.proxy->listener_fd.release();
  for (auto& c : s.connections) (void)c.fd.release();
  (void)s.control_socket_fd.release();
}

// Lets the carried descriptors survive exec. Unset or already closed ones are skipped and a
// failure on one does not stop the others; the memory file is not among them.
void clear_cloexec_all(const HandoffState& s) {
  auto clear = [](const base::UniqueFd& fd) {
    if (!fd.valid() || ::fcntl(fd.get(), F_GETFD) < 0) return;
    try {
      base::set_cloexec(fd.get(), false);
    } catch (const base::Error&) {
    }
  };
  for (const auto& c : s.frozen.sessions) {
    clear(c.pty_fd);
    clear(c.snapshot_fd);
  }
  for (const auto& k : s.frozen.sockets) clear(k.fd);
  if (s.proxy) clear(s.proxy->listener_fd);
  for (const auto& c : s.connections) clear(c.fd);
  clear(s.control_socket_fd);
}

HandoffState decode_handoff_state(capnp::MessageReader& message) {
  // Declared outside the try so the handler sees what was decoded before the failure and can
  // release it; otherwise unwinding would close those descriptors.
  HandoffState s;
  try {
    proto::decoding([&] { decode_into(message.getRoot<wire::HandoffState>(), s); });
  } catch (...) {
    release_descriptors(s);
    throw;
  }
  return s;
}

// Returns nullopt when the variable is unset, meaning an ordinary start. Failures up to the
// framing check are plain errors; from decoding onwards they are UnreadableHandoff, which carries
// the memory file and whatever salvage could recover.
std::optional<ReadHandoff> read_handoff_state() {
  const std::string name(handoff_fd_env);
  const char* raw = std::getenv(name.c_str());
  if (!raw) return std::nullopt;
  // Copied before the variable is removed, as unsetenv may invalidate the pointer. Removing it
  // keeps child processes from inheriting it and makes a second call return nullopt.
  const std::string value = lossy_utf8(raw);
  ::unsetenv(name.c_str());
  const auto number = parse_fd_number(value);
  if (!number) {
    const std::string why = value.empty() ? "cannot parse integer from empty string" : "invalid digit found in string";
    throw base::Error(std::vector<std::string>{"FERROWLIGHT_HANDOFF_FD is not a descriptor number", why});
  }
  // The flag was cleared to pass exec; setting it again keeps the file from programs this process
  // starts.
  base::set_cloexec(*number, true);
  base::UniqueFd memfd(*number);
  // A second descriptor, numbered 3 or higher to stay off the standard streams, is used for
  // reading and closed afterwards, while `memfd` goes to the caller.
  base::UniqueFd reading(::fcntl(memfd.get(), F_DUPFD_CLOEXEC, 3));
  if (!reading) throw base::Error(base::os_error_text(errno));
  // The offset is shared between duplicates and survives exec, so it still stands where the writer
  // stopped; without rewinding, the first read would report the end.
  if (::lseek(reading.get(), 0, SEEK_SET) < 0) throw base::Error(base::os_error_text(errno));

  // The whole file in words; the message is then read in place.
  std::vector<capnp::word> words;
  try {
    words = read_words(reading.get());
  } catch (const base::Error& e) {
    throw e.context("parsing the handoff state");
  }
  reading.reset();
  std::optional<capnp::FlatArrayMessageReader> message;
  try {
    check_segment_table(words);
    capnp::ReaderOptions options;
    // The limit counts words as they are visited, so a large state, or one that salvage reads
    // again, could exceed the default. Nesting stays bounded.
    options.traversalLimitInWords = UINT64_MAX;
    options.nestingLimit = nesting_limit;
    message.emplace(kj::ArrayPtr<const capnp::word>(words.data(), words.size()), options);
  } catch (const base::Error& e) {
    throw e.context("parsing the handoff state");
  } catch (const kj::Exception& e) {
    throw proto::capnp_error(e).context("parsing the handoff state");
  }

  HandoffState state;
  try {
    state = decode_handoff_state(*message);
  } catch (const base::Error& e) {
    throw UnreadableHandoff(e.context("parsing the handoff state"), salvage(*message), std::move(memfd));
  }
  if (state.format != handoff_format) {
    // Must come before the throw, which destroys `state` and would close every descriptor it owns.
    release_descriptors(state);
    throw UnreadableHandoff(
        base::errorf("handoff state format {} (this executable reads {})", state.format, handoff_format),
        salvage(*message), std::move(memfd));
  }
  base::log::info(log_target::handoff, "continuing from {} ({}) with {} session(s)", lossy_utf8(state.executable),
                  state.version, state.frozen.sessions.size());
  return ReadHandoff{std::move(state), std::move(memfd)};
}

}  // namespace zezozuzizovu
