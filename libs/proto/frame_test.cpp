/*
 * Runs the frame reader and writer over a connected pair of local sockets and checks the length
 * prefix, the size limit, the segment table errors and the end of the stream. A test builds its
 * bytes, sends them with a blocking write or a writer coroutine, and drives the reading coroutine
 * through run, which rethrows a stored failure into the test body. Where a write may not fit the
 * socket buffer, it has to overlap the read, on a second thread or as a second coroutine on the
 * same context.
 */
#include "proto/frame.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "proto/schema/ferrowlight.capnp.h"

namespace ferrowlight_proto {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

// Both sockets are built on io, so it is declared first: members are destroyed in reverse order,
// and the sockets go before their context.
struct Pair {
  asio::io_context io;
  Socket a{io};
  Socket b{io};
  Pair() { asio::local::connect_pair(a, b); }
};

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  // The completion handler writes to these locals by reference. That holds because io.run() does
  // not return while the coroutine still has work pending.
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result = std::move(value);
  });
  // A context that has run out of work stays stopped, so without restart a second read on the same
  // Pair would never start.
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

void run_void(asio::io_context& io, asio::awaitable<void> task) {
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
}

std::vector<uint8_t> ping_frame(uint64_t value) {
  MessageBuilder message;
  message.initRoot<schema::Request>().initPing().setValue(value);
  std::vector<uint8_t> out;
  append_frame(message, out);
  return out;
}

uint64_t ping_value(std::optional<FrameMessage>& m) {
  EXPECT_TRUE(m.has_value());
  auto r = m->root<schema::Request>();
  EXPECT_EQ(r.which(), schema::Request::PING);
  return r.getPing().getValue();
}

void write_raw(Socket& s, std::span<const uint8_t> bytes) {
  asio::write(s, asio::buffer(bytes.data(), bytes.size()));
}

TEST(Frames, OneByteWritesYieldOneMessageOnceComplete) {
  Pair p;
  auto frame = ping_frame(77);
  FrameReader<Socket> reader(p.b);
  // A writer thread trickles one byte per write; the reader sees partial data.
  std::thread writer([&] {
    for (uint8_t byte : frame) {
      ::write(p.a.native_handle(), &byte, 1);
      usleep(200);
    }
  });
  auto m = run(p.io, reader.read_frame());
  writer.join();
  EXPECT_EQ(ping_value(m), 77u);
}

TEST(Frames, TwoFramesInOneWriteAreReturnedByTwoCalls) {
  Pair p;
  auto bytes = ping_frame(1);
  auto second = ping_frame(2);
  bytes.insert(bytes.end(), second.begin(), second.end());
  write_raw(p.a, bytes);
  // Closing after the write leaves both frames readable and gives the third read its end of
  // stream; with the socket open that read would wait forever.
  p.a.close();
  FrameReader<Socket> reader(p.b);
  auto m1 = run(p.io, reader.read_frame());
  auto m2 = run(p.io, reader.read_frame());
  auto end = run(p.io, reader.read_frame());
  EXPECT_EQ(ping_value(m1), 1u);
  EXPECT_EQ(ping_value(m2), 2u);
  EXPECT_FALSE(end.has_value());
}

TEST(Frames, OversizeLengthIsRefusedBeforeTheBodyAndAgainLater) {
  Pair p;
  // The bytes are little-endian: 0x00100001 is one more than 0x00100000. No body follows, so a
  // reader that waited for one would hang here instead of throwing.
  std::vector<uint8_t> prefix = {0x01, 0x00, 0x10, 0x00};  // 1,048,577
  write_raw(p.a, prefix);
  FrameReader<Socket> reader(p.b);
  // The second pass sends nothing new, so the reader has to refuse again without further input.
  for (int i = 0; i < 2; ++i) {
    try {
      run(p.io, reader.read_frame());
      FAIL() << "oversize frame accepted";
    } catch (const FrameError& e) {
      EXPECT_EQ(e.kind(), FrameError::Kind::too_large);
      EXPECT_STREQ(e.what(), "frame of 1048577 bytes exceeds the 1048576 byte limit");
    }
  }
}

TEST(Frames, LengthOfExactlyTheLimitIsRead) {
  Pair p;
  // One segment of 131,071 words: a Data list filling the frame exactly.
  std::vector<uint8_t> frame(4 + max_frame_bytes, 0);
  // The frame holds 131,072 words of 8 bytes, and the segment table takes one of them, which
  // leaves 131,071 for the segment.
  uint32_t words = max_message_words - 1;
  frame[0] = 0x00, frame[1] = 0x00, frame[2] = 0x10, frame[3] = 0x00;
  // segment count - 1 = 0, then the segment size.
  std::memcpy(frame.data() + 8, &words, 4);
  // A blocking write of a megabyte may not fit the socket buffer; on one thread it could wait for
  // a reader that has not started.
  std::thread writer([&] { write_raw(p.a, frame); });
  FrameReader<Socket> reader(p.b);
  auto m = run(p.io, reader.read_frame());
  writer.join();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->bytes().size(), max_frame_bytes);
}

TEST(Frames, EndOfStreamInsideAFrameIsAnEndNotAnError) {
  // A cut at 3 ends inside the four-byte prefix; a cut at 10 ends six bytes into the body.
  for (size_t cut : {size_t(3), size_t(10)}) {
    Pair p;
    auto frame = ping_frame(5);
    write_raw(p.a, std::span(frame).first(cut));
    p.a.close();
    FrameReader<Socket> reader(p.b);
    EXPECT_FALSE(run(p.io, reader.read_frame()).has_value()) << cut;
  }
}

TEST(Frames, BadSegmentTablesAreMessageErrors) {
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    const char* text;
  };
  // The table stores the segment count minus one, so 0x01FF means 512. The last body promises one
  // segment of 9 words but carries a single word after its table.
  std::vector<Case> cases = {
      {"empty message", {}, "capnp: Message ends prematurely in segment table."},
      {"512 segments", {0xFF, 0x01, 0, 0, 0, 0, 0, 0}, "capnp: Message has too many segments."},
      {"segment longer than frame", {0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "capnp: Message ends prematurely."},
  };
  for (auto& c : cases) {
    Pair p;
    std::vector<uint8_t> frame(4);
    uint32_t n = uint32_t(c.body.size());
    std::memcpy(frame.data(), &n, 4);
    frame.insert(frame.end(), c.body.begin(), c.body.end());
    write_raw(p.a, frame);
    FrameReader<Socket> reader(p.b);
    try {
      run(p.io, reader.read_frame());
      ADD_FAILURE() << c.what << " accepted";
    } catch (const FrameError& e) {
      EXPECT_EQ(e.kind(), FrameError::Kind::message) << c.what;
      EXPECT_STREQ(e.what(), c.text) << c.what;
    }
  }
}

TEST(Frames, WriterSendsTheLimitAndRefusesOneWordMore) {
  // A root Data pointer list in a single segment: root pointer (1 word),
  // plus the list; table is 1 word.
  auto build = [](size_t data_words) {
    // The first segment has room for the whole message, so no second segment lengthens the table.
    auto m = std::make_unique<capnp::MallocMessageBuilder>(data_words + 8);
    m->initRoot<schema::StreamInput>().initInput(data_words * 8);
    return m;
  };
  // table 1 + root pointer 1 + struct 2 data + 1 pointer = 5 words around the data.
  auto fits = build(max_message_words - 5);
  std::vector<uint8_t> out;
  append_frame(*fits, out);
  EXPECT_EQ(out.size(), 4 + max_frame_bytes);

  auto over = build(max_message_words - 4);
  // The 9 stands for earlier output, which a refused append must leave as it was.
  std::vector<uint8_t> unchanged = {9};
  try {
    append_frame(*over, unchanged);
    FAIL() << "one word over the limit accepted";
  } catch (const FrameError& e) {
    EXPECT_EQ(e.bytes(), 1048584u);
  }
  EXPECT_EQ(unchanged, std::vector<uint8_t>{9});
}

TEST(Frames, MultiSegmentMessagePassesUnchanged) {
  Pair p;
  MessageBuilder message;  // first segment of 1,024 words: this spills
  // 200,000 bytes are 25,000 words, far beyond the first segment.
  auto input = message.initRoot<schema::StreamInput>().initInput(200000);
  for (size_t i = 0; i < input.size(); ++i) input[i] = uint8_t(i * 7);
  ASSERT_GT(message.getSegmentsForOutput().size(), 1u);
  FrameWriter<Socket> writer(p.a);
  FrameReader<Socket> reader(p.b);
  writer.encode_frame(message);
  // Both ends at once: the message is larger than the socket buffer.
  asio::co_spawn(p.io, writer.write_frame(), asio::detached);
  auto got = run(p.io, reader.read_frame());
  ASSERT_TRUE(got.has_value());
  auto data = got->root<schema::StreamInput>().getInput();
  ASSERT_EQ(data.size(), 200000u);
  for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], uint8_t(i * 7));
}

TEST(Frames, WriteFailureIsReportedAndTheWriterStaysShut) {
  Pair p;
  p.b.close();
  FrameWriter<Socket> writer(p.a);
  auto frame = ping_frame(3);
  writer.pending() = frame;
  EXPECT_THROW(run_void(p.io, writer.write_frame()), base::Error);
  // The failed frame is still pending, and the second call must throw as well.
  EXPECT_EQ(writer.pending(), frame);
  EXPECT_THROW(run_void(p.io, writer.write_frame()), base::Error);
}

}  // namespace
}  // namespace ferrowlight_proto
