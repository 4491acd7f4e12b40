/*
 * Carries the traffic between the merge and each single machine. A reader task cuts the machine's
 * bytes into lines and queues them; a line task takes them, gathers answer blocks for waiting
 * requests and passes the rest on as renumbered notifications. Requests and answers are matched by
 * order alone, through the queue of reply slots in PendingReplies. The greeting must be awaited
 * before the line task starts, since both take from the same line queue. Full queues slow things
 * down step by step, back to the reading of the machine's stream.
 */
#include "cc/merged_backend.hpp"

#include <algorithm>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/decimal.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "cc/merged_ids.hpp"
#include "cc/notify.hpp"
#include "core/text.hpp"
#include "ssh/machines.hpp"

namespace zezozuzizovu {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Owns the descriptor. End of stream is reported as 0 bytes and other errors are thrown, so
// callers can tell the two apart.
class FdSource final : public ByteSource {
 public:
  FdSource(const asio::any_io_executor& ex, base::UniqueFd fd) : d_(ex, fd.release()) {}
  asio::awaitable<size_t> read_some(std::span<uint8_t> buf) override {
    boost::system::error_code ec;
    const size_t n = co_await d_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw base::Error({"reading from the machine", ec.message()});
    co_return n;
  }

 private:
  asio::posix::stream_descriptor d_;
};

// Owns the descriptor; finish() closes it, and nothing can be written afterwards.
class FdSink final : public ByteSink {
 public:
  FdSink(const asio::any_io_executor& ex, base::UniqueFd fd) : d_(ex, fd.release()) {}
  asio::awaitable<void> write_all(std::span<const uint8_t> data) override {
    boost::system::error_code ec;
    co_await asio::async_write(d_, asio::buffer(data.data(), data.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw base::Error({"writing to the machine", ec.message()});
  }
  asio::awaitable<void> finish() override {
    boost::system::error_code ec;
    d_.close(ec);
    co_return;
  }

 private:
  asio::posix::stream_descriptor d_;
};

// The machine's own id of a window a notification line names.
std::optional<uint64_t> announced_window(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return std::nullopt;
  line.remove_prefix(prefix.size());
  // For "%window-add @12" and the prefix "%window-add @" this parses "12". Without a space find()
  // gives npos, and the rest of the line is taken.
  return parse_decimal(line.substr(0, line.find(' ')));
}

// `lf` is the index of the line feed, which is removed with the line but not returned. Carriage
// returns at the end are dropped too.
std::string take_line(std::vector<uint8_t>& pending, size_t lf) {
  std::string line = lossy_utf8(std::span<const uint8_t>(pending.data(), lf));
  pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(lf + 1));
  while (line.ends_with('\r')) line.pop_back();
  return line;
}

}  // namespace

// Slots are answered first in, first out, so they must be pushed in the order the commands are
// written.
void PendingReplies::push(base::OneshotSender<BackendReply> slot) {
  std::lock_guard lk(mu_);
  slots_.push_back(std::move(slot));
}

void PendingReplies::leave(const std::string& why) {
  std::deque<base::OneshotSender<BackendReply>> owed;
  {
    std::lock_guard lk(mu_);
    gone_ = true;
    // The slots are moved out under the lock and answered after it is released, so whoever an
    // answer wakes can use this object at once. Setting `gone_` in the same step keeps the two in
    // agreement.
    owed.swap(slots_);
  }
  for (auto& slot : owed) slot.send(BackendReply{false, {why}});
}

void PendingReplies::window_added(uint64_t id) {
  std::lock_guard lk(mu_);
  windows_.insert(id);
}

void PendingReplies::window_closed(uint64_t id) {
  std::lock_guard lk(mu_);
  windows_.erase(id);
}

std::vector<uint64_t> PendingReplies::windows() {
  std::lock_guard lk(mu_);
  // A copy, so the caller can go through the ids without holding the lock.
  return {windows_.begin(), windows_.end()};
}

std::optional<base::OneshotSender<BackendReply>> PendingReplies::pop_front() {
  std::lock_guard lk(mu_);
  // A block that nobody asked for finds no slot, and the line task then drops it.
  if (slots_.empty()) return std::nullopt;
  std::optional<base::OneshotSender<BackendReply>> out(std::move(slots_.front()));
  slots_.pop_front();
  return out;
}

BackendStream fd_backend_stream(const asio::any_io_executor& ex, base::UniqueFd read_fd, base::UniqueFd write_fd,
                                std::function<void()> disconnect) {
  return BackendStream{std::make_unique<FdSource>(ex, std::move(read_fd)),
                       std::make_unique<FdSink>(ex, std::move(write_fd)), std::move(disconnect)};
}

Backend start_backend(const asio::any_io_executor& ex, std::string label, BackendStream stream) {
  auto [tx, rx] = merge_queue<std::string>();
  Backend b{std::move(label), std::make_shared<MergeReceiver<std::string>>(std::move(rx)), std::move(stream.writer)};
  // Reading starts here, before anyone awaits the greeting; its lines wait in the queue until
  // then. The task owns the reader, while the writer stays with the Backend.
  asio::co_spawn(ex, backend_reader_task(std::move(stream.reader), std::move(tx), std::move(stream.disconnect)),
                 asio::detached);
  return b;
}

asio::awaitable<void> backend_reader_task(std::unique_ptr<ByteSource> reader, MergeSender<std::string> lines,
                                          std::function<void()> disconnect) {
  std::vector<uint8_t> pending;
  std::vector<uint8_t> buf(backend_read_bytes);
  size_t scanned = 0;
  for (;;) {
    // What the merge has not passed on yet holds back the machine.
    if (!co_await lines.room()) co_return;
    size_t n = 0;
    try {
      n = co_await reader->read_some(buf);
    } catch (const std::exception&) {
      n = 0;  // a failed channel ends like a closed one
    }
    if (n == 0) break;
    pending.insert(pending.end(), buf.begin(), buf.begin() + std::ptrdiff_t(n));
    for (;;) {
      // Bytes before `scanned` are known to hold no line feed. After "abc" it is 3; when "d\nef"
      // follows, the search starts at 3 and finds the feed at 4. take_line leaves "ef", which is
      // searched from 0.
      auto it = std::find(pending.begin() + std::ptrdiff_t(scanned), pending.end(), uint8_t('\n'));
      if (it == pending.end()) {
        scanned = pending.size();
        break;
      }
      scanned = 0;
      if (!lines.send(take_line(pending, size_t(it - pending.begin())))) co_return;
    }
  }
  // Queued behind the lines already read, so those are handled before the machine counts as gone.
  lines.send(notify_exit("backend closed"));
  lines.reset();
  if (disconnect) disconnect();
}

asio::awaitable<void> await_backend_greeting(Backend& backend, MergeTimings timings) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Set once for the whole greeting, so a machine that keeps sending other lines does not extend
  // its time.
  timer.expires_after(timings.greeting);
  bool answered = false;
  for (;;) {
    auto next = backend.lines->recv();
    auto expired = timer.async_wait(asio::use_awaitable);
    auto r = co_await (std::move(next) || std::move(expired));
    if (r.index() == 1) throw base::Error("backend hello timeout");
    std::optional<std::string> line = std::get<0>(std::move(r));
    if (!line) throw base::Error("backend closed");
    // A `%session-changed` counts only after a block has ended; lines before that are dropped, as
    // is everything else in the greeting.
    if (line->starts_with("%end ")) answered = true;
    else if (answered && line->starts_with("%session-changed")) co_return;
  }
}

asio::awaitable<void> backend_line_task(std::string label, std::shared_ptr<MergeReceiver<std::string>> lines,
                                        std::shared_ptr<PendingReplies> pending,
                                        MergeSender<std::string> notifications, uint64_t index) {
  // Answer lines stay as the machine sent them: only the command that
  // asked knows which of their words are ids.
  std::optional<std::vector<std::string>> answer;
  std::set<std::pair<char, uint64_t>> reported;
  // The time and number of the open block: only its own end closes it, so
  // a body line that looks like an end (an error text quoting the
  // client's words) stays a body line.
  std::string block_id;
  for (;;) {
    std::optional<std::string> line = co_await lines->recv();
    if (!line) co_return;
    if (!answer) {
      if (line->starts_with("%begin ")) {
        answer.emplace();
        const std::string_view rest = std::string_view(*line).substr(7);
        // The last field, the flags, is cut off: "%begin 100 7 1" leaves "100 7", which the
        // closing line must repeat.
        block_id = std::string(rest.substr(0, rest.rfind(' ')));
        continue;
      }
      if (line->starts_with("%exit")) {
        // The machine leaves the merged server: its windows close, and the
        // user hears which machine went and why.
        const std::string why(base::trim_white_space(std::string_view(*line).substr(5)));
        const std::string gone = why.empty() ? fmt::format("{}: disconnected", label)
                                             : fmt::format("{}: disconnected: {}", label, why);
        // Requests still waiting are failed at once with this text instead of running into their
        // timeout.
        pending->leave(gone);
        if (!pending->leaving) {
          for (uint64_t id : pending->windows())
            notifications.send(notify_window_close(index * machine_id_stride + id));
          notifications.send(notify_message(gone));
        }
        co_return;
      }
      // Kept with the machine's own ids, before they are renumbered, because the index is added
      // only when the windows are closed on leaving.
      if (auto id = announced_window(*line, "%window-add @")) pending->window_added(*id);
      else if (auto closed = announced_window(*line, "%window-close @")) pending->window_closed(*closed);
      else if (auto unlinked = announced_window(*line, "%unlinked-window-close @")) pending->window_closed(*unlinked);
      // The client knows a single merged session, announced in the greeting, so news about a
      // machine's own session is not passed on.
      if (line->starts_with("%session-changed") || line->starts_with("%sessions-changed") ||
          line->starts_with("%session-renamed"))
        continue;
      std::optional<IdOutOfRange> bad;
      std::string merged = rewrite_merged_output(index, *line, &bad);
      if (bad) {
        // Said once per id; its later lines would only repeat it.
        if (reported.insert({bad->sign, bad->id}).second)
          notifications.send(notify_message(fmt::format("{}: {}", label, bad->message())));
        continue;
      }
      // Waiting here also stops this task from taking lines, which fills the line queue and in
      // turn holds back the reader.
      if (!co_await notifications.room()) co_return;
      notifications.send(std::move(merged));
      continue;
    }
    const bool ok = line->starts_with("%end ");
    const bool ends = ok || line->starts_with("%error ");
    // Skips the 5 characters of "%end " or the 7 of "%error ", so the rest has the same form as
    // the saved block id plus flags.
    const std::string_view end_rest = std::string_view(*line).substr(ends ? (ok ? 5 : 7) : 0);
    if (ends && end_rest.substr(0, end_rest.rfind(' ')) == block_id) {
      BackendReply reply{ok, std::move(*answer)};
      answer.reset();
      if (auto slot = pending->pop_front()) slot->send(std::move(reply));
      continue;
    }
    answer->push_back(std::move(*line));
  }
}

asio::awaitable<BackendReply> backend_request(std::vector<std::string> words, ByteSink& writer,
                                              PendingReplies& pending, MergeTimings timings) {
  std::string text;
  std::optional<std::string> refused;
  try {
    for (const auto& w : words) {
      if (!text.empty()) text += ' ';
      text += ssh::quote_arg(w);
    }
  } catch (const base::Error& e) {
    // A word that cannot be quoted fails the command here, before anything is written.
    refused = e.one_line();
  }
  // Nothing was sent, so no answer is owed.
  if (refused) co_return BackendReply{false, {*refused}};
  text += '\n';
  auto [tx, rx] = base::oneshot<BackendReply>();
  // The slot goes in before the write, since the answer may arrive before write_all returns and
  // would otherwise find no slot.
  pending.push(std::move(tx));
  bool written = true;
  try {
    co_await writer.write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  } catch (const std::exception&) {
    written = false;
  }
  if (!written) co_return BackendReply{false, {"backend write failed"}};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(timings.request);
  auto answer = rx.recv();
  auto expired = timer.async_wait(asio::use_awaitable);
  auto r = co_await (std::move(answer) || std::move(expired));
  // The slot stays queued after a timeout. A late answer then uses up its own slot and is not
  // taken for the answer to the next command.
  if (r.index() == 1) co_return BackendReply{false, {"backend did not answer"}};
  std::optional<BackendReply> reply = std::get<0>(std::move(r));
  // The sender was dropped without an answer, which is reported like a timeout.
  if (!reply) co_return BackendReply{false, {"backend did not answer"}};
  co_return std::move(*reply);
}

}  // namespace zezozuzizovu
