/*
 * Round-trips a hand-over state through its in-memory file and feeds the reader messages that a
 * different writer could have made. The capnp command-line tool serves as the second party: it
 * decodes what write_handoff_state wrote, and encodes the crafted messages, so writer and reader
 * are not merely checked against each other. The read helpers put a descriptor number in the
 * environment and call read_handoff_state in this same process. A state read back therefore names
 * the very descriptors its writer still owns, and a test must call release_descriptors before that
 * state is destroyed, or they would be closed twice.
 */
#include "daemon/handoff.hpp"

#include "base/test_util.hpp"
#include "proto/access_level.hpp"
#include "proto/session_info.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace zezozuzizovu {
namespace {

const std::string schema = std::string(FERROWLIGHT_SOURCE_DIR) + "/schema/handoff.capnp";
// A schema of its own for messages the real writer would not produce: the tests encode its types
// State, WrongState, WideState and ShortState, with kinds given as plain numbers and raw bytes
// where text is expected.
const std::string crafted = std::string(FERROWLIGHT_SOURCE_DIR) + "/src/daemon/testdata/crafted.capnp";

// A failing command is recorded as a non-fatal failure and its output is still returned, so the
// checks after it run and show what came out.
std::string shell(const std::string& cmd) {
  int status = 0;
  std::string out = base::testing::run_command(cmd, &status);
  EXPECT_EQ(status, 0) << cmd;
  return out;
}

// The process id keeps test processes that run side by side apart. Within one process the same tag
// gives the same path, so a file must be done with before its tag is used again.
std::string temp_path(const std::string& tag) {
  return ::testing::TempDir() + "handoff-" + tag + "-" + std::to_string(::getpid());
}

// Rewinds first, so the result does not depend on where the writer left the offset. It leaves the
// offset at the end, and a dup shares that offset, so a reader that comes afterwards has to start
// from the beginning by itself.
std::string fd_bytes(int fd) {
  std::string out;
  char buf[4096];
  ::lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A message made by the capnp tool from its text form, in a memfd.
base::UniqueFd encoded(const std::string& schema_file, const std::string& type, const std::string& text) {
  // The text goes through a file and not the command line because it holds quotes and brackets
  // that the shell would interpret.
  const std::string in = temp_path("in"), out = temp_path("out");
  std::ofstream(in) << text;
  shell(std::string(FERROWLIGHT_CAPNP) + " encode " + schema_file + " " + type + " < " + in + " > " + out);
  std::ifstream f(out, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  base::UniqueFd fd = base::create_memfd("crafted");
  const std::string bytes = ss.str();
  // The offset now stands at the end of the message, so a successful read also shows that the
  // reader does not rely on being handed a rewound file.
  EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
  ::unlink(in.c_str());
  ::unlink(out.c_str());
  return fd;
}

// read_handoff_state on `fd`, as a successor finds it.
std::optional<ReadHandoff> read_from(const base::UniqueFd& fd) {
  // The reader keeps the descriptor it is given as ReadHandoff::memfd and closes it with the
  // result. A duplicate leaves the caller's own `fd` valid, and dup clears close-on-exec, as on a
  // descriptor that has come through an exec.
  const int copy = ::dup(fd.get());
  ::setenv("FERROWLIGHT_HANDOFF_FD", std::to_string(copy).c_str(), 1);
  return read_handoff_state();
}

// Gives the error as one line, or "(read)" when nothing was thrown, which matches no expected
// error text. An UnreadableHandoff is caught here too, as it derives from base::Error.
std::string read_error(const base::UniqueFd& fd) {
  try {
    auto r = read_from(fd);
    if (r) release_descriptors(r->state);
  } catch (const base::Error& e) {
    return e.one_line();
  }
  return "(read)";
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }
// For a closed descriptor fcntl returns -1, which has all bits set, so this yields true. An
// EXPECT_FALSE on it thus shows that the descriptor is open as well as that the flag is clear.
bool cloexec(int fd) { return ::fcntl(fd, F_GETFD) & FD_CLOEXEC; }

// A real descriptor that is cheap to make: the read end of a pipe whose write end is already
// closed. The caller owns it.
int pipe_fd() {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  ::close(p[1]);
  return p[0];
}

// Fills the state with one connection of each kind and mostly non-default values, so that a field
// lost on the way shows up. The ids agree with each other: session 3 with next id 4, viewers 9 to
// 11 with next id 12. The state owns all descriptors made here.
HandoffState full_state() {
  HandoffState s;
  s.executable = "/opt/fl/ferrowlight";
  s.version = "0.0.1 (abc)";
  s.args = {"--home", "/h", "start"};
  CarriedSession c;
  c.id = 3;
  c.info->id = 3;
  c.info->title = "ticks";
  c.info->cols = 100;
  c.info->rows = 30;
  c.output_offset = 12345;
  c.child_pid = 4242;
  // Status 0 on purpose: an exit with status zero must stay distinct from no pending exit at all.
  c.pending_exit = PendingExit{0};
  c.exit_announced = false;
  c.pty_closed = true;
  c.pty_fd.reset(pipe_fd());
  c.snapshot_fd = base::create_memfd("snap");
  s.frozen.sessions.push_back(std::move(c));
  SandboxEntry e;
  e.env = {{"A", "1"}, {"B", "2"}};
  e.workspace = "/w";
  e.workspace_inside = "/workspace";
  e.profile = std::string();  // travels as the empty text and comes back absent
  e.init_pid = 77;
  e.owns_sandbox = true;
  s.frozen.sandboxes.emplace_back(3, std::move(e));
  s.frozen.sockets.push_back(CarriedSocket{3, base::UniqueFd(pipe_fd()), "/h/sandbox/run/3/session.sock"});
  s.frozen.next_session_id = 4;
  CarriedProxy proxy;
  proxy.listener_fd.reset(pipe_fd());
  proxy.passwords = {{"s3", "pw"}};
  proxy.profiles = {{"s3", {"read", "pr"}}};
  s.proxy = std::move(proxy);
  s.join_pairs = {{5, 3}};
  CarriedConnection control;
  control.fd.reset(pipe_fd());
  control.viewer_id = 9;
  // Ends in zero bytes, which a copy that treated the input as C text would drop.
  control.pending_input = {0x10, 0, 0};
  control.client = "cli";
  control.kind = connection_kind::Control{};
  CarriedConnection attach;
  attach.fd.reset(pipe_fd());
  attach.access = ferrowlight_proto::AccessLevel::ReadOnly;
  attach.viewer_id = 10;
  attach.origin_session = 3;
  attach.kind = connection_kind::Attach{3, 1, true};
  CarriedConnection cc;
  cc.fd.reset(pipe_fd());
  cc.viewer_id = 11;
  CarriedControlClient client;
  client.windows = {{3, true}};
  client.current_window = 3;
  client.pause_after = 5;
  client.size = std::pair<uint16_t, uint16_t>{120, 40};
  client.command_count = 8;
  client.options = {{"@o", "v"}};
  client.window_options = {{3, "@w", "x"}};
  client.note = "main";
  cc.kind = client;
  s.connections.push_back(std::move(control));
  s.connections.push_back(std::move(attach));
  s.connections.push_back(std::move(cc));
  s.next_viewer_id = 12;
  s.control_socket_fd.reset(pipe_fd());
  return s;
}

TEST(Handoff, WrittenStateHasTheFixedLayoutAndReadsBackWhole) {
  HandoffState s = full_state();
  base::UniqueFd fd = write_handoff_state(s);
  // With the flag set, the exec would close the file before the successor could read it.
  EXPECT_FALSE(cloexec(fd.get()));

  const std::string file = temp_path("state");
  std::ofstream(file, std::ios::binary) << fd_bytes(fd.get());
  // Decoded with the project's own schema file, which ties the written bytes to the published
  // layout and not just to what this build's reader accepts.
  const std::string text = shell(std::string(FERROWLIGHT_CAPNP) + " decode --short " + schema + " HandoffState < " + file);
  ::unlink(file.c_str());
  // Searches for fragments instead of comparing the whole text, because descriptor numbers differ
  // from run to run.
  for (const char* want :
       {"format = 2", "version = \"0.0.1 (abc)\"", "args = [\"--home\", \"/h\", \"start\"]", "nextSessionId = 4",
        "nextViewerId = 12", "pendingExit = (status = 0)", "outputOffset = 12345", "ptyClosed = true",
        "profile = \"\"", "joinPairs = [(requester = 5, target = 3)]", "kind = (control = void)",
        "kind = (attach = (session = 3, streamTag = 1, painted = true))", "access = 1", "originSession = 3",
        "pauseAfter = (value = 5)", "size = (given = (width = 120, height = 40))", "note = \"main\""})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;

  auto r = read_from(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::getenv("FERROWLIGHT_HANDOFF_FD"), nullptr);
  // The first read removed the variable, so a second one finds no hand-over and returns nothing
  // instead of failing.
  EXPECT_FALSE(read_handoff_state());
  // The copy was passed with the flag clear, so the reader must have set it.
  EXPECT_TRUE(cloexec(r->memfd.get()));
  HandoffState& got = r->state;
  EXPECT_EQ(got.executable, s.executable);
  EXPECT_EQ(got.args, s.args);
  ASSERT_EQ(got.frozen.sessions.size(), 1u);
  const auto& c = got.frozen.sessions[0];
  EXPECT_EQ(c.info, s.frozen.sessions[0].info);
  EXPECT_EQ(c.output_offset, 12345u);
  ASSERT_TRUE(c.pending_exit);
  EXPECT_EQ(c.pending_exit->status, 0);
  // Descriptors travel as plain numbers, since an exec keeps them. Here `s` and `got` both hold
  // the same number until the release below.
  EXPECT_EQ(c.pty_fd.get(), s.frozen.sessions[0].pty_fd.get());
  ASSERT_EQ(got.frozen.sandboxes.size(), 1u);
  EXPECT_FALSE(got.frozen.sandboxes[0].second.profile);
  EXPECT_EQ(got.frozen.sandboxes[0].second.env, s.frozen.sandboxes[0].second.env);
  EXPECT_EQ(got.frozen.sockets[0].path, "/h/sandbox/run/3/session.sock");
  ASSERT_TRUE(got.proxy);
  EXPECT_EQ(got.proxy->profiles, s.proxy->profiles);
  EXPECT_EQ(got.join_pairs, s.join_pairs);
  ASSERT_EQ(got.connections.size(), 3u);
  EXPECT_EQ(got.connections[0].pending_input, s.connections[0].pending_input);
  EXPECT_FALSE(got.connections[0].origin_session);
  EXPECT_EQ(got.connections[1].origin_session, 3u);
  auto* a = std::get_if<connection_kind::Attach>(&got.connections[1].kind);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->stream_tag, 1u);
  EXPECT_TRUE(a->painted);
  auto* cm = std::get_if<CarriedControlClient>(&got.connections[2].kind);
  ASSERT_TRUE(cm);
  EXPECT_EQ(cm->size, (std::pair<uint16_t, uint16_t>{120, 40}));
  EXPECT_EQ(cm->window_options[0].value, "x");
  EXPECT_EQ(got.next_viewer_id, 12u);
  EXPECT_EQ(got.control_socket_fd.get(), s.control_socket_fd.get());

  // A fall-back reads the very same file again from its start.
  release_descriptors(r->state);
  // The first result still holds its file open, so it can be the source of a second read. Its
  // state was released first, as the second one will own the same numbers.
  auto again = read_from(r->memfd);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state.frozen.sessions[0].output_offset, 12345u);
  release_descriptors(again->state);
}

TEST(Handoff, GoingBackClearsCloseOnExecOnEveryCarriedDescriptor) {
  HandoffState s = full_state();
  // Plain numbers only; `s` stays the owner and must outlive the checks. With the three
  // connections added below, that makes eight descriptors.
  std::vector<int> fds{s.frozen.sessions[0].pty_fd.get(), s.frozen.sessions[0].snapshot_fd.get(),
                       s.frozen.sockets[0].fd.get(), s.proxy->listener_fd.get(), s.control_socket_fd.get()};
  for (const auto& c : s.connections) fds.push_back(c.fd.get());
  // What start-up does to the descriptors it takes over.
  for (int fd : fds) base::set_cloexec(fd, true);
  clear_cloexec_all(s);
  for (int fd : fds) EXPECT_FALSE(cloexec(fd)) << fd;
}

// Also covers the shortest useful state: empty lists must come back empty, and an absent proxy
// must not come back as a default-constructed one.
TEST(Handoff, EmptyStateWithoutProxyLeavesItsPointerNull) {
  HandoffState s;
  s.control_socket_fd.reset(pipe_fd());
  base::UniqueFd fd = write_handoff_state(s);
  auto r = read_from(fd);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->state.proxy);
  EXPECT_TRUE(r->state.frozen.sessions.empty());
  release_descriptors(r->state);
}

TEST(Handoff, CraftedStatesAreRefusedWithTheirCause) {
  struct Case {
    // `error` is the expected start of the message, and `also`, when not empty, a fragment that
    // must occur somewhere in it.
    std::string type, text, error, also;
  } cases[] = {
      {"State", "(format = 3, executable = \"/x\")", "handoff state format 3 (this executable reads 2)", ""},
      {"State", "(format = 2, version = 0x\"ff fe\")", "parsing the handoff state: ", ""},
      {"State", "(format = 2, args = [0x\"c3 28\"])", "parsing the handoff state: ", ""},
      {"State", "(format = 2, sessions = [(id = 1, pendingExit = 3, ptyFd = -1, snapshotFd = -1)])",
       "parsing the handoff state: enum value or union discriminant 3 was not present in the schema", ""},
      {"State", "(format = 2, connections = [(fd = -1, access = 2, viewerId = 4)])",
       "parsing the handoff state: enum value or union discriminant 2 was not present in the schema", ""},
      {"WrongState", "(format = 2, executable = \"/x\", sessions = (id = 1))", "parsing the handoff state: ",
       "Message contains non-list pointer where list pointer was expected"},
  };
  for (const auto& c : cases) {
    base::UniqueFd fd = encoded(crafted, c.type, c.text);
    const std::string got = read_error(fd);
    EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.text;
    // A prefix ending in ": " leaves the cause to the decoding library's wording, so only the
    // presence of some text after it is required.
    if (c.error.ends_with(": ")) {
      EXPECT_GT(got.size(), c.error.size()) << c.text;
    }
    if (!c.also.empty()) {
      EXPECT_NE(got.find(c.also), std::string::npos) << got;
    }
  }
}

// The format number is still 2, so added fields alone must not lead to a refusal; the known fields
// keep their values next to them.
TEST(Handoff, ExtraPointersAndDataOfALaterWriterAreIgnored) {
  base::UniqueFd fd = encoded(crafted, "WideState",
                              "(format = 2, executable = \"/x\", nextViewerId = 40, controlSocketFd = -1, "
                              "later = \"more\", laterNumber = 7, sessions = [(id = 2, ptyFd = -1, snapshotFd = -1)])");
  auto r = read_from(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state.executable, "/x");
  EXPECT_EQ(r->state.next_viewer_id, 40u);
  ASSERT_EQ(r->state.frozen.sessions.size(), 1u);
  EXPECT_EQ(r->state.frozen.sessions[0].id, 2u);
  release_descriptors(r->state);
}

TEST(Handoff, RefusedStateStillNamesTheExecutableToGoBackTo) {
  base::UniqueFd fd = encoded(crafted, "ShortState", "(format = 3, executable = \"/opt/old\", args = [\"start\"])");
  try {
    (void)read_from(fd);
    // Reached only if the read succeeds. An error of another type passes the handler below and
    // fails the test as an uncaught exception.
    FAIL() << "read";
  } catch (const UnreadableHandoff& e) {
    ASSERT_TRUE(e.salvaged);
    EXPECT_EQ(e.salvaged->executable, "/opt/old");
    EXPECT_EQ(e.salvaged->args, std::vector<std::string>{"start"});
    // The file must still be open, because going back hands this same file to the older
    // executable.
    ASSERT_TRUE(e.memfd && e.memfd->valid());
  }
}

TEST(Handoff, UnknownConnectionKindIsLeftOutAndItsDescriptorClosed) {
  // A bare number with no owner in the test: the reader is expected to close it, as no connection
  // is left to hold it.
  const int doomed = pipe_fd();
  base::UniqueFd fd = encoded(crafted, "State",
                              "(format = 2, connections = [(fd = " + std::to_string(doomed) +
                                  ", kind = 3, viewerId = 7), (fd = -1, kind = 0, viewerId = 8)])");
  auto r = read_from(fd);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->state.connections.size(), 1u);
  EXPECT_EQ(r->state.connections[0].viewer_id, 8u);
  // Holds only while nothing opens a descriptor after the read, since the kernel would reuse the
  // lowest free number.
  EXPECT_FALSE(is_open(doomed));
  release_descriptors(r->state);
}

TEST(Handoff, ShortStructsReadTheirMissingFieldsAsZero) {
  base::UniqueFd fd = encoded(crafted, "ShortState", "(format = 2, executable = \"/x\", sessions = [(id = 5)])");
  auto r = read_from(fd);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->state.frozen.sessions.size(), 1u);
  const auto& c = r->state.frozen.sessions[0];
  EXPECT_EQ(c.id, 5u);
  EXPECT_EQ(c.output_offset, 0u);
  EXPECT_FALSE(c.pending_exit);
  EXPECT_FALSE(r->state.proxy);
  EXPECT_TRUE(r->state.connections.empty());
  // Zero from the message, not the 1 that a fresh HandoffState starts with: decoding overwrites
  // the default.
  EXPECT_EQ(r->state.next_viewer_id, 0u);
  release_descriptors(r->state);
}

TEST(Handoff, MessagesThatCannotBeReadAreRefused) {
  // A message starts with its segment count minus one, little-endian: ff 01 00 00 is 511, so 512
  // segments. The last body announces one segment of 8 words, 64 bytes, and stops after the
  // header. The lengths are explicit because the bytes contain zeros.
  const std::vector<std::string> bodies = {
      std::string(),                         // empty file
      std::string("\xff\x01\x00\x00", 4),    // 512 segments
      std::string("\x00\x00\x00\x00\x08\x00\x00\x00", 8),  // ends inside its segment
  };
  for (const auto& b : bodies) {
    base::UniqueFd fd = base::create_memfd("bad");
    ASSERT_EQ(::write(fd.get(), b.data(), b.size()), ssize_t(b.size()));
    // 26 is the length of the expected prefix, colon included.
    EXPECT_EQ(read_error(fd).substr(0, 26), "parsing the handoff state:") << b.size();
  }
}

TEST(Handoff, DescriptorVariableMustBeADecimalNumber) {
  // The two long numbers lie one past either end of a 32-bit int, so they must be refused and not
  // wrapped round. The others have blanks, trailing letters or no digits.
  for (const char* bad : {"", " 5", "5 ", "5x", "2147483648", "-2147483649", "+"}) {
    ::setenv("FERROWLIGHT_HANDOFF_FD", bad, 1);
    try {
      (void)read_handoff_state();
      ADD_FAILURE() << bad;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), "FERROWLIGHT_HANDOFF_FD is not a descriptor number") << bad;
    }
    // Removed on refusal as well, so a bad value is not passed on to child processes.
    EXPECT_EQ(std::getenv("FERROWLIGHT_HANDOFF_FD"), nullptr);
  }
  ::setenv("FERROWLIGHT_HANDOFF_FD", "-3", 1);
  try {
    (void)read_handoff_state();
    ADD_FAILURE() << "-3";
  } catch (const base::Error& e) {
    // A negative number passes the parser and is turned down only when the kernel is asked about
    // it.
    EXPECT_EQ(e.message(), "fcntl(F_GETFD) on fd -3");
  }
  HandoffState s;
  base::UniqueFd fd = write_handoff_state(s);
  const int copy = ::dup(fd.get());
  ::setenv("FERROWLIGHT_HANDOFF_FD", ("+" + std::to_string(copy)).c_str(), 1);
  // A leading plus sign is accepted, provided digits follow it.
  auto r = read_handoff_state();
  ASSERT_TRUE(r);
  release_descriptors(r->state);
}

}  // namespace
}  // namespace zezozuzizovu
