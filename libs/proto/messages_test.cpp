/*
 * Checks that messages survive the way from C++ value to framed Cap'n Proto bytes and back, and
 * that short, unknown or malformed structs read as defaults, placeholders or errors. The
 * round_trip overloads choose the writer and reader by type and share one_frame, which expects
 * exactly one frame with nothing left over. Other tests shape structs by hand through AnyStruct,
 * or patch bytes of the data section, to reach states that the typed setters do not offer. The
 * last tests run the capnp tool on the same schema, so the writers and readers are also held
 * against an independent implementation.
 */
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include <capnp/any.h>
#include <gtest/gtest.h>

#include "proto/access_level.hpp"
#include "proto/frame.hpp"
#include "base/text.hpp"
#include "proto/records.hpp"
#include "proto/reply.hpp"
#include "proto/reply_writers.hpp"
#include "proto/request.hpp"
#include "proto/session_event.hpp"
#include "proto/session_info.hpp"
#include "proto/stream.hpp"
#include "proto/text.hpp"
#include "proto/wire.hpp"

namespace ferrowlight_proto {
namespace {

namespace vm = viewer_message;
namespace ev = session_event;

// Through a real frame: encode, frame, read the frame back.
FrameMessage one_frame(const std::vector<uint8_t>& out) {
  FrameBuffer buffer;
  buffer.append(out);
  auto m = buffer.take();
  EXPECT_TRUE(m.has_value());
  // Leftover bytes would mean a second frame or a length prefix that is too small.
  EXPECT_EQ(buffer.buffered(), 0u);
  return std::move(*m);
}

Request round_trip(const Request& r) {
  MessageBuilder b;
  write_request(r, b.initRoot<schema::Request>());
  std::vector<uint8_t> out;
  append_frame(b, out);
  // m backs the reader passed on below and is destroyed on return, so the Request that comes back
  // has to own its strings and bytes.
  auto m = one_frame(out);
  return read_request(m.root<schema::Request>());
}

Reply round_trip(const Reply& r) {
  std::vector<uint8_t> out;
  frame_reply(r, out);
  auto m = one_frame(out);
  return read_reply(m.root<schema::Reply>());
}

StreamMessage round_trip(const StreamMessage& s) {
  std::vector<uint8_t> out;
  frame_stream_message(out, s);
  auto m = one_frame(out);
  return read_stream_message(m.root<schema::StreamMessage>());
}

StreamInput round_trip(const StreamInput& s) {
  std::vector<uint8_t> out;
  frame_stream_input(out, s);
  auto m = one_frame(out);
  return read_stream_input(m.root<schema::StreamInput>());
}

// The expected value for a struct too short to carry more than its id: the other fields keep their
// in-memory defaults.
SessionInfo id_only(uint64_t id) {
  SessionInfo info;
  info.id = id;
  return info;
}

// Gives the raw data section of a typed builder, so a test can store a discriminant that has no
// setter. The bytes belong to the message, so a write through the result changes the message
// itself.
template <class B>
kj::ArrayPtr<kj::byte> data_of(B b) {
  return capnp::AnyStruct::Builder(kj::mv(b)).getDataSection();
}

// The fields that may be absent have values here, the title holds a two-byte UTF-8 character and
// one number is negative, so a lost field, a wrong text length or a lost sign shows up as a failed
// comparison.
SessionInfo full_session() {
  return {7, "title ü", "bash -l", "/work", 80, 24, 1700000000123, 3, "alice@host", -2, 7, "default"};
}

TEST(StreamMessages, OutputFramedFromTheChunkIsTheOutputMessage) {
  // Cap'n Proto pads data to whole 8-byte words: 7 needs one byte of padding, 8 needs none and 0
  // has no content at all. frame_output has to match the general path byte for byte in these
  // cases, padding included.
  for (size_t len : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(4095), size_t(32768)}) {
    std::vector<uint8_t> data(len);
    // 31 is odd, so the pattern passes through all 256 byte values before it repeats, and a
    // shifted or dropped block changes the comparison.
    for (size_t i = 0; i < len; ++i) data[i] = uint8_t(i * 31);
    std::vector<uint8_t> direct, via_message;
    frame_output(direct, 1234567 + len, data);
    frame_stream_message(via_message, stream_message::Output{1234567 + len, data});
    EXPECT_EQ(direct, via_message) << len;
  }
}

TEST(Requests, EveryMemberRoundTrips) {
  namespace rq = request;
  PasskeyAssertion assertion{-7, {1, 2}, {3}, {4, 5, 6}, {'{', '}'}, {9}};
  // The position in this list is the expected discriminant, because the loop below compares
  // request_which with the index. A new request goes at its own number, not simply where it reads
  // well.
  std::vector<Request> all = {
      rq::Hello{2, auth::Local{}, "ferrowlight-cli 0.0.1", "me@box"},
      rq::ListSessions{},
      rq::Attach{7, 42},
      rq::Detach{42},
      rq::NewSession{120, 36, {"vim", "x y"}, "/tmp", {true, "claude", "p", {"a", "b"}}},
      rq::KillSession{9},
      rq::Ticket{AccessLevel::ReadOnly, 600},
      rq::RenameSession{3, "new title"},
      rq::ControlMode{"iterm"},
      rq::EnrollSshKey{AccessLevel::ReadOnly, 365, "ssh-ed25519 AAAA", "laptop", "relay:2222"},
      rq::SshEnrollTicket{AccessLevel::ReadWrite, 600, "none"},
      rq::IssuePasskeyCert{-257, std::vector<uint8_t>(40, 1)},
      rq::Ping{UINT64_MAX},
      rq::AttachInline{1, 5, true},
      rq::JoinSession{100, 30, 4, {"sh"}},
      rq::Approve{true, 11},
      rq::ListApprovals{},
      rq::NewSessionIn{90, 20, 4, {"top"}},
      rq::GithubStatus{},
      rq::Upgrade{"dunecell-new"},
      rq::PipeOpen{443, 77, "chatgpt.com"},
      rq::PipeData{77, {0, 1, 2, 255}},
      rq::PipeClose{77},
  };
  // Fails when a request kind is added without an entry here, and stops the test before the
  // indexes are compared.
  ASSERT_EQ(all.size(), request_kinds);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(request_which(all[i]), i);
    EXPECT_EQ(round_trip(all[i]), all[i]) << request_kind_name(uint16_t(i));
  }
  // Local is already covered by the Hello in the list above; these are the other ways to
  // authenticate, each carried by the same request.
  for (auto method : std::vector<AuthMethod>{auth::Ticket{{1}}, auth::Credential{{2}}, auth::TicketOnly{{3}},
                                             auth::Passkey{assertion}}) {
    Request hello = rq::Hello{2, method, "web", ""};
    EXPECT_EQ(round_trip(hello), hello);
  }
}

TEST(Requests, ReadingClampsSizesAndTreatsEmptyCwdAsNone) {
  // Columns have a floor of 2 and rows a floor of 1, so 0 by 0 becomes 2 by 1. An empty cwd has
  // the same meaning on the wire as none, so it comes back as nullopt.
  auto got = std::get<request::NewSession>(round_trip(request::NewSession{0, 0, {"sh"}, "", {}}));
  EXPECT_EQ(got.cols, 2);
  EXPECT_EQ(got.rows, 1);
  EXPECT_EQ(got.cwd, std::nullopt);
  // A size above the floor has to pass through: 3 columns stay 3.
  got = std::get<request::NewSession>(round_trip(request::NewSession{3, 1, {}, std::nullopt, {}}));
  EXPECT_EQ(got.cols, 3);
  auto join = std::get<request::JoinSession>(round_trip(request::JoinSession{1, 0, 2, {}}));
  EXPECT_EQ(join.cols, 2);
  EXPECT_EQ(join.rows, 1);
}

TEST(Requests, EmptyDataSectionIsHelloOfVersionZero) {
  MessageBuilder b;
  // A struct with no data words and no pointers is legal, and fields beyond its end read as their
  // defaults. The discriminant is then 0, which selects Hello, and the missing auth pointer reads
  // as a default AuthMethod.
  b.getRoot<capnp::AnyPointer>().initAsAnyStruct(0, 0);
  auto r = read_request(b.getRoot<schema::Request>().asReader());
  auto& hello = std::get<request::Hello>(r);
  EXPECT_EQ(hello.protocol_version, 0);
  // A short AuthMethod selects ticket, with an empty token.
  EXPECT_EQ(hello.auth, AuthMethod(auth::Ticket{}));
}

TEST(Requests, UnknownDiscriminantIsUnsupportedAndBadFieldsAreErrors) {
  MessageBuilder b;
  auto s = b.getRoot<capnp::AnyPointer>().initAsAnyStruct(2, 3);
  // The discriminant starts at byte 2 of the data section. Known requests run from 0 to 22, so 23
  // is the first unknown one, and it is kept as a number so that the caller can still name it.
  s.getDataSection()[2] = 23;
  auto r = read_request(b.getRoot<schema::Request>().asReader());
  EXPECT_EQ(r, Request(request::Unsupported{23}));
  EXPECT_EQ(request_which(r), 23);

  MessageBuilder role;
  auto t = role.initRoot<schema::Request>().initTicket();
  // The known levels are 0 and 1. An unknown request kind is tolerated, but an unknown level
  // inside a known request makes the whole read throw.
  t.setRole(schema::AccessLevel(2));
  EXPECT_THROW(read_request(role.getRoot<schema::Request>().asReader()), base::Error);

  MessageBuilder utf;
  auto rename = utf.initRoot<schema::Request>().initRenameSession();
  const char bad[] = "\xff\xfe";
  // The length is given explicitly, and the literal's own terminator supplies the NUL that a Text
  // reader expects after it. Neither 0xff nor 0xfe can occur in valid UTF-8.
  rename.setTitle(capnp::Text::Reader(bad, 2));
  EXPECT_THROW(read_request(utf.getRoot<schema::Request>().asReader()), base::Error);

  EXPECT_EQ(request_kind_name(15), "approve");
  EXPECT_EQ(request_kind_name(22), "pipeClose");
}

TEST(Requests, ApproveAndResizeHaveTheirFixedBytes) {
  MessageBuilder b;
  // The eight bytes of the number all differ, so their order is visible: little-endian storage
  // puts 08 at data[8] and 01 at data[15].
  write_request(request::Approve{true, 0x0102030405060708}, b.initRoot<schema::Request>());
  auto bytes = message_bytes(b);
  // table (8), root pointer (8), then the struct's data section.
  const uint8_t* data = bytes.data() + 16;
  // Byte 0 holds the boolean, byte 2 the discriminant 15 of approve, and the number fills the
  // second word.
  EXPECT_EQ(data[0], 1);
  EXPECT_EQ(data[2], 15);
  EXPECT_EQ(data[8], 0x08);
  EXPECT_EQ(data[15], 0x01);

  MessageBuilder r;
  write_stream_input(stream_input::Resize{100, 30, 0, 0}, r.initRoot<schema::StreamInput>());
  bytes = message_bytes(r);
  // The assignment above may have replaced the vector's storage, so the pointer has to be taken
  // again.
  data = bytes.data() + 16;
  // Five 16-bit values take 10 bytes: the discriminant and three fields fill the first word, and
  // the last field opens the second.
  uint16_t words[5];
  std::memcpy(words, data, sizeof words);
  EXPECT_EQ(words[0], 1);
  EXPECT_EQ(words[1], 100);
  EXPECT_EQ(words[2], 30);
  EXPECT_EQ(words[3], 0);
  EXPECT_EQ(words[4], 0);
}

TEST(Replies, EveryMemberRoundTrips) {
  namespace rp = reply;
  ApprovalInfo approval{5, 2, "asker", 3, "target", 1700000000000, 0};
  IssuedCert cert{9, AccessLevel::ReadOnly, 1800000000, "eid", "host", "key", "cert", "kh", "cfg"};
  // As with the requests, an entry's position must equal its number, here the index of the
  // alternative in the Reply variant.
  std::vector<Reply> all = {
      rp::HelloOk{4, AccessLevel::ReadOnly, 2, true, 99, {"0.0.1", "host", std::vector<std::string>{"a"}},
                  {full_session(), id_only(8)}, std::vector<uint8_t>{1, 2, 3}},
      rp::Rejected{"protocol 1 unsupported, want 2..=2"},
      rp::Sessions{{full_session()}},
      rp::SessionEventPush{7, ev::Resized{80, 24}},
      rp::SessionCreated{full_session()},
      vm::Error{ErrorCode::InvalidInput, "unsupported request 23"},
      rp::Ticket{"ferrowlightabc"},
      rp::ControlModeOk{},
      rp::SshCert{cert},
      rp::SshEnrollCommand{100, "scp ...", "box"},
      rp::PasskeyCert{200, {7, 7}},
      rp::Pong{UINT64_MAX},
      rp::AttachInlineOk{},
      vm::ApprovalRequested{approval},
      vm::ApprovalResolved{5, true, "me"},
      vm::Approvals{{approval, approval}, 7},
      vm::JoinGranted{12},
      vm::GithubLoginRequested{"ABCD-1234", "https://github.com/login/device", 1234, "s7"},
      vm::GithubLoginResolved{true, "octocat"},
      rp::UpgradeStarting{"0.0.1 (abc)", "0.0.2 (def)"},
      vm::PipeOpened{3},
      vm::PipeData{3, {1, 2}},
      vm::PipeClosed{3, "connect a:443: timed out"},
  };
  ASSERT_EQ(all.size(), reply_kinds);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].index(), i);
    EXPECT_EQ(round_trip(all[i]), all[i]) << reply_kind_name(uint16_t(i));
  }
  // The count of requests left out is one byte on the wire.
  EXPECT_EQ(round_trip(vm::Approvals{{}, 300}), Reply(vm::Approvals{{}, 255}));
  // Absent credential and absent profile names stay absent.
  Reply plain = rp::HelloOk{1, AccessLevel::ReadWrite, 2, true, 0, {"0.0.1", "h", std::nullopt}, {}, std::nullopt};
  EXPECT_EQ(round_trip(plain), plain);
}

TEST(Replies, ViewerMessagesDecodeAndOtherMembersGiveNothing) {
  std::vector<ViewerMessage> all = {
      vm::ApprovalRequested{{1, 2, "a", 3, "b", 4, 0}}, vm::ApprovalResolved{1, false, "x"}, vm::Approvals{},
      vm::GithubLoginRequested{"c", "u", 5, ""}, vm::GithubLoginResolved{false, ""}, vm::JoinGranted{6},
      vm::Error{ErrorCode::Failed, "m"}, vm::PipeOpened{1}, vm::PipeData{1, {2}}, vm::PipeClosed{1, std::nullopt}};
  // Each viewer message is framed as a Reply and has to decode to the same value, so this type and
  // the Reply schema cannot drift apart unnoticed.
  for (auto& message : all) {
    std::vector<uint8_t> out;
    frame_viewer_message(out, message);
    auto m = one_frame(out);
    EXPECT_EQ(decode_reply(m.root<schema::Reply>()), message);
  }
  std::vector<uint8_t> out;
  // A valid reply that is no viewer message gives nullopt, while the damaged error reply below
  // throws. Callers can therefore tell a message meant for other code from one that cannot be
  // read.
  write_sessions_reply(out, std::vector<SessionInfo>{full_session()});
  auto m = one_frame(out);
  EXPECT_EQ(decode_reply(m.root<schema::Reply>()), std::nullopt);

  MessageBuilder bad;
  bad.initRoot<schema::Reply>().initError().setCode(schema::ErrorCode(4));
  EXPECT_THROW(decode_reply(bad.getRoot<schema::Reply>().asReader()), base::Error);
}

TEST(Replies, EmptyDataSectionIsHelloOkWithZeros) {
  MessageBuilder b;
  // All fields read as zero or null, and discriminant 0 selects HelloOk. The credential's null
  // pointer has to become nullopt, not an empty vector.
  b.getRoot<capnp::AnyPointer>().initAsAnyStruct(0, 0);
  auto r = read_reply(b.getRoot<schema::Reply>().asReader());
  auto& h = std::get<reply::HelloOk>(r);
  EXPECT_EQ(h.viewer_id, 0u);
  EXPECT_EQ(h.protocol_version, 0);
  EXPECT_FALSE(h.flag);
  EXPECT_EQ(h.credential, std::nullopt);

  MessageBuilder big;
  // The discriminant of a Reply starts at byte 12. Three data words and three pointers leave it
  // well inside the struct, so 30 is really read and not defaulted.
  big.getRoot<capnp::AnyPointer>().initAsAnyStruct(3, 3).getDataSection()[12] = 30;
  EXPECT_EQ(read_reply(big.getRoot<schema::Reply>().asReader()), Reply(reply::NotInSchema{30}));
}

TEST(Streams, EveryMessageAndInputRoundTrips) {
  namespace sm = stream_message;
  namespace si = stream_input;
  // SnapshotStart appears with its last flag both clear and set, and the length 65537 does not fit
  // in 16 bits. Across the two terminal states here and the one in TerminalReady below, each of
  // the five flags is set at least once and clear at least once.
  std::vector<StreamMessage> all = {
      sm::Attached{7, 7, true, full_session()}, sm::SnapshotStart{1000, 65537}, sm::SnapshotStart{5, 9, true}, sm::SnapshotChunk{{1, 2, 3}},
      sm::SnapshotEnd{{'o', 'k'}}, sm::Output{1010, {'h', 'i'}}, sm::Resync{"fresh snapshot"},
      sm::Event{ev::Exited{std::nullopt}}, sm::TerminalTaken{},
      sm::TerminalReturned{TerminalState{{0x1b, '['}, true, true, false, true, false, {}}},
      sm::TerminalReturned{TerminalState{{}, false, false, false, false, true, std::vector<uint8_t>(32, 0x81)}},
      sm::ResizeRefused{"a 1000x1000 screen needs 69 MiB"}};
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(round_trip(all[i]), all[i]) << i;
  for (StreamInput in : std::vector<StreamInput>{si::Input{{'a'}}, si::Resize{80, 24, 640, 480}, si::TakeControl{},
                                                 si::Refresh{}, si::HandTerminal{},
                                                 si::TerminalReady{TerminalState{{}, false, false, true, false, false, {}}},
                                                 si::ReturnTerminal{}})
    EXPECT_EQ(round_trip(in), in);
}

TEST(Streams, ShortInputsReadWithDefaultsAndOddMembersAreIgnored) {
  MessageBuilder one;
  auto d = one.getRoot<capnp::AnyPointer>().initAsAnyStruct(1, 0).getDataSection();
  // One data word holds these four values: the discriminant 1 and then 80, 24 and 640. The fifth
  // field would lie in the second word, which is absent, so it reads as 0.
  uint16_t v[4] = {1, 80, 24, 640};
  std::memcpy(d.begin(), v, 8);
  EXPECT_EQ(read_stream_input(one.getRoot<schema::StreamInput>().asReader()),
            StreamInput(stream_input::Resize{80, 24, 640, 0}));

  MessageBuilder none;
  none.getRoot<capnp::AnyPointer>().initAsAnyStruct(0, 0);
  EXPECT_EQ(read_stream_input(none.getRoot<schema::StreamInput>().asReader()), StreamInput(stream_input::Input{}));

  // Both numbers are odd cases for a reader of inputs: they come back as Ignored with the number
  // kept, where an unknown session event would throw.
  for (uint16_t which : {3, 8}) {
    MessageBuilder odd;
    odd.getRoot<capnp::AnyPointer>().initAsAnyStruct(2, 1).getDataSection()[0] = uint8_t(which);
    EXPECT_EQ(read_stream_input(odd.getRoot<schema::StreamInput>().asReader()),
              StreamInput(stream_input::Ignored{which}));
  }
}

TEST(Streams, SnapshotsTravelInChunksOf64KiB) {
  struct Case {
    size_t body;
    std::vector<size_t> chunks;
  };
  // An empty body sends no chunk, a body of exactly 65536 bytes sends one without an empty one
  // after it, and a single byte more starts a second chunk.
  for (const auto& c : std::vector<Case>{{0, {}}, {65536, {65536}}, {65537, {65536, 1}}}) {
    std::vector<uint8_t> body(c.body, 0x5a), out;
    // Set for one of the three bodies, so the flag is checked in both states.
    const bool painted = c.body == 65536;
    frame_snapshot(out, 1000, body, std::vector<uint8_t>{'r'}, painted);
    FrameBuffer buffer;
    buffer.append(out);
    std::vector<StreamMessage> got;
    while (auto m = buffer.take()) got.push_back(read_stream_message(m->root<schema::StreamMessage>()));
    // The two extra messages are the start and the end, which are sent even when the body is
    // empty.
    ASSERT_EQ(got.size(), c.chunks.size() + 2) << c.body;
    EXPECT_EQ(got.front(), StreamMessage(stream_message::SnapshotStart{1000, c.body, painted}));
    for (size_t i = 0; i < c.chunks.size(); ++i)
      EXPECT_EQ(std::get<stream_message::SnapshotChunk>(got[i + 1]).data.size(), c.chunks[i]);
    EXPECT_EQ(got.back(), StreamMessage(stream_message::SnapshotEnd{{'r'}}));
  }
}

TEST(Records, ShortSessionInfoReadsAsIdOnly) {
  MessageBuilder b;
  // A single data word with no pointers has room for the id and nothing else.
  auto s = b.getRoot<capnp::AnyPointer>().initAsAnyStruct(1, 0);
  s.getDataSection()[0] = 42;
  EXPECT_EQ(read_session_info(b.getRoot<schema::SessionInfo>().asReader()), id_only(42));
}

TEST(Records, EmptyOptionalTextsComeBackAbsent) {
  // The texts for cwd, controller name and profile are present but empty, so the value that comes
  // back differs from the one sent and the fields are compared one by one.
  SessionInfo info{1, "t", "c", "", 1, 1, 0, std::nullopt, "", std::nullopt, std::nullopt, ""};
  auto got = std::get<reply::SessionCreated>(round_trip(reply::SessionCreated{info})).info;
  EXPECT_EQ(got->cwd, std::nullopt);
  EXPECT_EQ(got->controller_name, std::nullopt);
  EXPECT_EQ(got->profile, std::nullopt);
}

TEST(Records, UnknownDiscriminantsAndEnumerantsFailTheRecord) {
  MessageBuilder info;
  auto s = info.initRoot<schema::SessionInfo>();
  data_of(s)[12] = 2;
  EXPECT_THROW(read_session_info(info.getRoot<schema::SessionInfo>().asReader()), base::Error);

  MessageBuilder list;
  auto l = list.initRoot<schema::Reply>().initSessions(2);
  // The first session is intact and the second is damaged: the whole reply has to fail, not come
  // back with one entry missing.
  data_of(l[1])[12] = 2;
  EXPECT_THROW(read_reply(list.getRoot<schema::Reply>().asReader()), base::Error);

  MessageBuilder event;
  data_of(event.initRoot<schema::SessionEvent>())[0] = 8;
  try {
    read_session_event(event.getRoot<schema::SessionEvent>().asReader());
    FAIL();
  } catch (const base::Error& e) {
    // The error has to name the offending number. The spaces in the search keep it from matching
    // an 8 inside a longer number.
    EXPECT_NE(std::string(e.what()).find(" 8 "), std::string::npos) << e.what();
  }

  MessageBuilder approval;
  approval.initRoot<schema::ApprovalInfo>().setApprovalKind(schema::ApprovalKind(1));
  EXPECT_THROW(read_approval(approval.getRoot<schema::ApprovalInfo>().asReader()), base::Error);

  MessageBuilder cert;
  cert.initRoot<schema::SshCert>().setRole(schema::AccessLevel(2));
  EXPECT_THROW(read_ssh_cert(cert.getRoot<schema::SshCert>().asReader()), base::Error);
  // The same message with a known level reads well, which shows that the role alone caused the
  // throw above.
  cert.getRoot<schema::SshCert>().setRole(schema::AccessLevel(1));
  EXPECT_EQ(read_ssh_cert(cert.getRoot<schema::SshCert>().asReader()).role, AccessLevel::ReadOnly);
}

TEST(Records, EventsRoundTripAndEmptyEventIsCreated) {
  std::vector<SessionEvent> all = {ev::Created{full_session()}, ev::Resized{1, 2}, ev::TitleChanged{"t"},
                                   ev::CwdChanged{std::nullopt}, ev::CwdChanged{"/x"},
                                   ev::ControllerChanged{5, "n"}, ev::ControllerChanged{}, ev::Bell{},
                                   ev::Exited{3}, ev::Exited{}, ev::Removed{}};
  for (auto& e : all) {
    // A SessionEvent has no round_trip of its own here, so it travels inside a SessionEventPush.
    auto got = std::get<reply::SessionEventPush>(round_trip(reply::SessionEventPush{1, e}));
    EXPECT_EQ(got.event, e);
  }
  MessageBuilder empty;
  // With no data the discriminant is 0, which means Created, and its missing record reads as a
  // default SessionInfo.
  empty.getRoot<capnp::AnyPointer>().initAsAnyStruct(0, 0);
  EXPECT_EQ(read_session_event(empty.getRoot<schema::SessionEvent>().asReader()),
            SessionEvent(ev::Created{SessionInfo{}}));
}

TEST(Records, DaemonInfoMarksProfileNames) {
  MessageBuilder without;
  write_daemon_info("0.0.1", "h", std::nullopt, without.initRoot<schema::DaemonInfo>());
  auto r = without.getRoot<schema::DaemonInfo>().asReader();
  // The flag is a field in the data section, while hasProfileNames asks whether the list pointer
  // is set. Without names both stay clear; an empty list below has to come back as an empty
  // vector, not as nullopt.
  EXPECT_FALSE(r.getHasProfileNames());
  EXPECT_FALSE(r.hasProfileNames());
  MessageBuilder empty;
  write_daemon_info("0.0.1", "h", std::vector<std::string>{}, empty.initRoot<schema::DaemonInfo>());
  EXPECT_EQ(read_daemon_info(empty.getRoot<schema::DaemonInfo>().asReader()).profile_names,
            std::vector<std::string>{});
}

TEST(Records, PipeDestinationIsOneHostOnPort443) {
  // The name is matched whole and without regard to ASCII case. A trailing dot, a space, a missing
  // or extra letter, a numeric address or another port is enough to refuse it, and so is a dotless
  // i in UTF-8 added to the name.
  const std::vector<std::tuple<std::string, uint16_t, bool>> cases = {
      {"claude.ai", 443, true},    {"CLAUDE.AI", 443, true},     {"Claude.Ai", 443, true},
      {"claude.ai", 80, false},    {"claude.ai.", 443, false},   {" claude.ai", 443, false},
      {"claude.ai ", 443, false},  {"claude.a", 443, false},     {"xclaude.ai", 443, false},
      {"160.79.104.10", 443, false}, {"claude\xc4\xb1.ai", 443, false}, {"", 443, false},
  };
  for (const auto& [host, port, want] : cases) EXPECT_EQ(is_pipe_destination(host, port), want) << host << ":" << port;
}

TEST(Text, Utf8CheckRefusesMalformedSequences) {
  EXPECT_TRUE(base::valid_utf8("plain ü € 𝄞"));
  // In order: an overlong form of the slash, the surrogate U+D800, U+110000 just past the last
  // code point, a three-byte sequence cut after two, and a continuation byte on its own.
  for (std::string bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"})
    EXPECT_FALSE(base::valid_utf8(bad));
}

// The real capnp tool reads what we write and we read what it writes.
std::string shell(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose returns the command's exit status, so a tool that fails shows up here with its command
  // line and not just as odd output later.
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

std::string schema_path() { return std::string(FERROWLIGHT_SOURCE_DIR) + "/schema/ferrowlight.capnp"; }

std::string temp_file(const std::vector<uint8_t>& bytes) {
  // mkstemp replaces the six X characters in place, so this must be a writable array. The file
  // stays on disk after the return, and the caller removes it.
  char name[] = "/tmp/proto-XXXXXX";
  int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  ::close(fd);
  return name;
}

TEST(CapnpTool, DecodesWhatWeEncode) {
  MessageBuilder b;
  write_request(request::NewSession{80, 24, {"vim"}, "/w", {false, "codex", std::nullopt, {"gh"}}},
                b.initRoot<schema::Request>());
  // message_bytes leaves out the four-byte length prefix, which belongs to our framing; the tool
  // expects a message that starts with its segment table.
  auto file = temp_file(message_bytes(b));
  auto text = shell(std::string(FERROWLIGHT_CAPNP) + " decode --short " + schema_path() + " Request < " + file);
  std::remove(file.c_str());
  // The absent profile is printed as an empty text, because that is how none is represented on the
  // wire.
  EXPECT_EQ(text,
            "(newSession = (cols = 80, rows = 24, command = [\"vim\"], cwd = \"/w\", "
            "options = (preserve = false, agentName = \"codex\", profile = \"\", githubProfiles = [\"gh\"])))\n");
}

TEST(CapnpTool, WeDecodeWhatItEncodes) {
  struct Case {
    const char* type;
    const char* text;
  };
  // The text is placed between single quotes for the shell, so a case must not contain one itself.
  auto encode = [](const char* type, const char* text) {
    auto out = shell("echo '" + std::string(text) + "' | " + FERROWLIGHT_CAPNP + " encode " + schema_path() + " " +
                     type);
    return std::vector<uint8_t>(out.begin(), out.end());
  };
  auto bytes = encode("StreamMessage", "(output = (outputOffset = 1000, data = \"hi\"))");
  // The tool's output has no length prefix, so it goes straight into a FrameMessage and not
  // through FrameBuffer.
  FrameMessage m1(bytes);
  EXPECT_EQ(read_stream_message(m1.root<schema::StreamMessage>()),
            StreamMessage(stream_message::Output{1000, {'h', 'i'}}));
  // Fields left out of the text, such as the sessions and the credential, take their schema
  // defaults, so the checks below look at the named ones.
  bytes = encode("Reply", "(helloOk = (viewerId = 3, role = readOnly, protocolVersion = 2, flag = true))");
  FrameMessage m2(bytes);
  auto h = std::get<reply::HelloOk>(read_reply(m2.root<schema::Reply>()));
  EXPECT_EQ(h.viewer_id, 3u);
  EXPECT_EQ(h.role, AccessLevel::ReadOnly);
  EXPECT_TRUE(h.flag);
  bytes = encode("SessionEvent", "(controllerChanged = (controller = 9, controllerName = \"bob\"))");
  FrameMessage m3(bytes);
  EXPECT_EQ(read_session_event(m3.root<schema::SessionEvent>()), SessionEvent(ev::ControllerChanged{9, "bob"}));
}

}  // namespace
}  // namespace ferrowlight_proto
