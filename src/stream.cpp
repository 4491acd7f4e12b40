/*
 * Carries one viewer's stream between a session and a byte stream, with one coroutine for each
 * direction. The reader turns incoming frames into session commands; the writer attaches a viewer
 * queue to the session and writes out what arrives there. They share a StreamState and meet in its
 * refresh channel: a message there makes the writer attach again, and closing it tells the other
 * half to stop. stream_session starts both, waits for the first to end and then detaches the
 * viewer.
 */
#include "stream.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "base/log.hpp"
#include "proto/stream.hpp"

namespace zezozuzizovu {

namespace asio = boost::asio;
namespace proto = ferrowlight_proto;
using namespace boost::asio::experimental::awaitable_operators;

FrameSource::FrameSource(std::unique_ptr<ByteSource> source)
    : source_(std::move(source)), chunk_(proto::frame_buffer_bytes, 0) {}

// The buffer is asked first because one read may have brought several frames. At the end of the
// source an incomplete frame still in the buffer is dropped, and the caller sees only nullopt.
asio::awaitable<std::optional<proto::FrameMessage>> FrameSource::read_frame() {
  for (;;) {
    if (auto message = buffer_.take()) co_return std::move(message);
    const size_t n = co_await source_->read_some(chunk_);
    if (n == 0) co_return std::nullopt;
    buffer_.append({chunk_.data(), n});
  }
}

FrameSink::FrameSink(std::unique_ptr<ByteSink> sink) : sink_(std::move(sink)) {
  out_.reserve(proto::frame_buffer_bytes);
}

// The bytes move to a local buffer for the write, and the cleared buffer is swapped back to keep
// its capacity. Nothing may be added to out() while the write is pending, since the last swap
// would discard it; here only the writer task adds, and it waits for the flush.
asio::awaitable<void> FrameSink::flush() {
  if (out_.empty()) co_return;
  std::vector<uint8_t> pending;
  pending.swap(out_);
  co_await sink_->write_all(pending);
  pending.clear();
  out_.swap(pending);
}

asio::awaitable<void> FrameSink::finish() {
  co_await flush();
  co_await sink_->finish();
}

namespace {

using Refresh = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

// Everything both halves of one stream touch; each task keeps it alive, so
// the half still running after the other ended owns what it uses.
struct StreamState {
  // done has room for two because each half reports once and only the first report is received;
  // the second must fit with nobody waiting.
  StreamState(const asio::any_io_executor& ex, StreamArgs a, std::shared_ptr<FrameSource> r,
              std::unique_ptr<FrameSink> w)
      : args(std::move(a)), reader(std::move(r)), writer(std::move(w)), refresh(ex, 1), done(ex, 2) {}
  StreamArgs args;
  std::shared_ptr<FrameSource> reader;
  std::unique_ptr<FrameSink> writer;
  Refresh refresh;  // one pending refresh is as good as many
  Done done;
};

// Output is framed here from its offset and data, while a Frame item already holds framed bytes
// and is copied as it is. The last branch takes a snapshot along with its text.
void write_item(std::vector<uint8_t>& out, const ViewerItem& item) {
  std::visit(
      [&](const auto& it) {
        using T = std::decay_t<decltype(it)>;
        if constexpr (std::is_same_v<T, viewer_item::Output>) {
          proto::frame_stream_message(out, proto::stream_message::Output{it.offset, *it.data});
        } else if constexpr (std::is_same_v<T, viewer_item::Frame>) {
          out.insert(out.end(), it.frame->begin(), it.frame->end());
        } else {
          const auto* text = reinterpret_cast<const uint8_t*>(it.text.data());
          proto::frame_snapshot(out, it.offset, *it.snapshot, {text, it.text.size()});
        }
      },
      item);
}

// True when the viewer is to be attached again; false when the stream ends.
asio::awaitable<bool> serve_queue(StreamState& st, ViewerStream& queue) {
  auto& out = st.writer->out();
  for (;;) {
    // Takes whichever comes first and cancels the other wait. as_tuple matters: a closed channel
    // then counts as a result, whereas an exception would leave the || waiting for the queue.
    auto r = co_await (queue.recv() || st.refresh.async_receive(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) {
      auto [ec] = std::get<1>(r);
      co_return !ec;  // a closed channel: the reader has ended
    }
    std::optional<ViewerItem> item = std::get<0>(std::move(r));
    // Closed: the session dropped this viewer (lagging) or is gone.
    if (!item) co_return queue.lagging();
    // Everything already waiting leaves in one write.
    while (item) {
      write_item(out, *item);
      queue.written(*item);
      const bool snapshot = std::holds_alternative<viewer_item::Snapshot>(*item);
      item.reset();
      // A snapshot ends the batch, so it is flushed before more items are taken and the refresh
      // channel is looked at again.
      if (snapshot) break;
      auto next = queue.wait_for(std::chrono::milliseconds(0));
      if (!next) break;         // nothing waiting
      if (!*next) {             // closed after its last item
        // Items gathered in this batch must go out before the stream is given up or attached
        // again.
        co_await st.writer->flush();
        co_return queue.lagging();
      }
      item = std::move(*next);
    }
    co_await st.writer->flush();
  }
}

// Each pass attaches the same viewer id with a new queue, then serves it until serve_queue says
// whether to go round again. A refresh, or being dropped for lagging, leads to another pass; a
// closed channel or a session that takes no command leads to finish.
asio::awaitable<void> writer_task(std::shared_ptr<StreamState> st) {
  const auto& a = st->args;
  bool first = true;
  try {
    for (;;) {
      auto [sink, queue] = make_viewer_queue();
      // The sink half goes to the session inside the record, and this task reads the other half.
      ViewerRecord record{a.name, std::move(sink), a.viewer_id, a.attach_tag, a.access == AccessLevel::ReadWrite,
                          std::nullopt};
      if (!a.session.sender.send(command::AttachViewer{std::move(record)})) break;
      // A first attach of a stream that was not resumed sends no Resync. A resumed one starts with
      // resync_upgraded, and every later pass with resync_fresh_snapshot. The message is only
      // buffered here and leaves with the first flush of serve_queue, ahead of the items.
      if (!first || a.resumed) {
        proto::frame_stream_message(st->writer->out(), proto::stream_message::Resync{std::string(
                                                           first ? proto::resync_upgraded : proto::resync_fresh_snapshot)});
      }
      first = false;
      if (!co_await serve_queue(*st, queue)) break;
    }
    co_await st->writer->finish();
  } catch (const std::exception&) {
    // A stream that cannot be written is simply over.
  }
  // The reader is not woken by this; it finds the channel closed at the next Refresh message and
  // stops.
  st->refresh.close();
}

asio::awaitable<void> reader_task(std::shared_ptr<StreamState> st) {
  const auto& a = st->args;
  try {
    for (;;) {
      auto message = co_await st->reader->read_frame();
      if (!message) break;
      auto input = proto::read_stream_input(message->root<proto::schema::StreamInput>());
      bool ok = true;
      if (auto* in = std::get_if<proto::stream_input::Input>(&input)) {
        ok = a.session.sender.send(command::Input{std::move(in->data), a.viewer_id});
      } else if (auto* rs = std::get_if<proto::stream_input::Resize>(&input)) {
        ok = a.session.sender.send(
            command::Resize{a.viewer_id, WindowSize{rs->cols, rs->rows, rs->pixel_width, rs->pixel_height}});
      } else if (std::holds_alternative<proto::stream_input::TakeControl>(input)) {
        ok = a.session.sender.send(command::TakeControl{a.viewer_id});
      } else if (std::holds_alternative<proto::stream_input::Refresh>(input)) {
        ok = st->refresh.is_open();
        // If a refresh is already pending, the channel is full and this send fails, which loses
        // nothing.
        if (ok) st->refresh.try_send(boost::system::error_code{});
      }
      if (!ok) break;
    }
  } catch (const std::exception&) {
    // Malformed input or a broken stream ends the reader quietly.
  }
  // Wakes a writer waiting in serve_queue with an error, so it returns false and the writer
  // finishes its side.
  st->refresh.close();
}

}  // namespace

asio::awaitable<void> stream_session(StreamArgs args, std::shared_ptr<FrameSource> reader,
                                     std::unique_ptr<FrameSink> writer) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<StreamState>(ex, std::move(args), std::move(reader), std::move(writer));
  // Both tasks catch standard exceptions themselves, so only the fact of ending is reported, not
  // the exception.
  auto report = [st](int which) {
    return [st, which](std::exception_ptr) { st->done.try_send(boost::system::error_code{}, which); };
  };
  asio::co_spawn(ex, writer_task(st), report(0));
  asio::co_spawn(ex, reader_task(st), report(1));
  // Resumes at the first half to end. The other may still be running and keeps the state alive
  // through its own pointer.
  co_await st->done.async_receive(asio::as_tuple(asio::use_awaitable));
  const uint64_t session = st->args.session.id;
  const uint64_t viewer = st->args.viewer_id;
  // The session may be gone already; then there is nothing to detach.
  (void)st->args.session.sender.send(command::DetachViewer{viewer});
  base::log::debug(viewer_target, "session {}: viewer {} stream closed", session, viewer);
}

// A stream that cannot be opened is logged under peer_label and goes no further: no viewer has
// been attached yet, so there is nothing to undo.
asio::awaitable<void> open_session_stream(StreamArgs args, std::string peer_label,
                                          std::shared_ptr<StreamOpener> opener) {
  ByteStream stream;
  try {
    stream = co_await (*opener)();
  } catch (const base::Error& e) {
    base::log::warn(viewer_target, "viewer {}: cannot open session stream: {}", peer_label, e.one_line());
    co_return;
  } catch (const std::exception& e) {
    base::log::warn(viewer_target, "viewer {}: cannot open session stream: {}", peer_label, e.what());
    co_return;
  }
  co_await stream_session(std::move(args), std::make_shared<FrameSource>(std::move(stream.first)),
                          std::make_unique<FrameSink>(std::move(stream.second)));
}

}  // namespace zezozuzizovu
