#include "policyhost/worker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "base/syscall.hpp"
#include "ruletide/engine.hpp"

namespace ferrowlight_policyhost {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

enum class IoResult { Ok, Eof, Timeout, Error };

// Waits until `fd` is ready for `events`, at most until `deadline` (none:
// forever). The host's end is non-blocking, as its decisions need.
IoResult wait_ready(int fd, short events, const Clock::time_point* deadline) {
  for (;;) {
    bool over = false;
    pollfd pfd{fd, events, 0};
    // An interrupted wait waits again for what is left of the time.
    const int r = base::retry_eintr([&] {
      int timeout = -1;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) {
          over = true;
          return 0;
        }
        timeout = static_cast<int>(left.count()) + 1;
      }
      return ::poll(&pfd, 1, timeout);
    });
    if (over) return IoResult::Timeout;
    if (r < 0) return IoResult::Error;
    if (r > 0) return IoResult::Ok;
  }
}

// Frames: a 32-bit little-endian length, then that many bytes of CBOR (or,
// for a decision, of its binary form below).
IoResult write_all(int fd, const char* p, std::size_t n, const Clock::time_point* deadline = nullptr) {
  while (n > 0) {
    ssize_t w = base::retry_eintr([&] { return ::send(fd, p, n, MSG_NOSIGNAL); });
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (IoResult r = wait_ready(fd, POLLOUT, deadline); r != IoResult::Ok) return r;
      continue;
    }
    if (w <= 0) return IoResult::Error;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return IoResult::Ok;
}

std::uint32_t frame_length(const char* len) {
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(len[i])) << (8 * i);
  return n;
}

std::string frame_of(const json& j) {
  std::vector<std::uint8_t> cbor = json::to_cbor(j);
  std::string out(4, '\0');
  auto n = static_cast<std::uint32_t>(cbor.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  out.append(reinterpret_cast<const char*>(cbor.data()), cbor.size());
  return out;
}

// The decision, the one call on every request's way, travels in a plain
// binary form of its own rather than CBOR: its first byte (never that of a
// CBOR map) says so, then strings and lists as 32-bit little-endian counts
// and their bytes.
constexpr char binary_decide = '\x01';

void put_u32(std::string& out, std::size_t n) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
}
void put_str(std::string& out, std::string_view v) {
  put_u32(out, v.size());
  out.append(v);
}
void put_list(std::string& out, const std::vector<std::string>& v) {
  put_u32(out, v.size());
  for (const auto& s : v) put_str(out, s);
}

// Reads what put_* wrote; any count beyond the bytes left is malformed.
struct Reader {
  std::string_view in;
  std::size_t u32() {
    if (in.size() < 4) throw std::runtime_error("truncated");
    std::size_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<std::size_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    in.remove_prefix(4);
    return n;
  }
  std::string str() {
    std::size_t n = u32();
    if (n > in.size()) throw std::runtime_error("truncated");
    std::string out(in.substr(0, n));
    in.remove_prefix(n);
    return out;
  }
  std::vector<std::string> list() {
    std::size_t n = u32();
    if (n > in.size() / 4) throw std::runtime_error("truncated");
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(str());
    return out;
  }
  unsigned char byte() {
    if (in.empty()) throw std::runtime_error("truncated");
    auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    return b;
  }
};

std::string decide_frame(const ruletide::request& req) {
  std::size_t size = 64 + req.session.size() + req.host.size() + req.method.size() + req.path.size() +
                     (req.body ? req.body->size() : 0);
  for (const auto& [n, v] : req.headers) size += 8 + n.size() + v.size();
  std::string out(4, '\0');
  out.reserve(size);
  out.push_back(binary_decide);
  put_str(out, req.session);
  put_list(out, req.profiles);
  put_str(out, req.host);
  put_str(out, req.method);
  put_str(out, req.path);
  put_u32(out, req.headers.size());
  for (const auto& [n, v] : req.headers) {
    put_str(out, n);
    put_str(out, v);
  }
  out.push_back(req.body ? 1 : 0);
  if (req.body) put_str(out, *req.body);
  out.push_back(req.body_truncated ? 1 : 0);
  const std::size_t n = out.size() - 4;
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out;
}

ruletide::request read_decide(std::string_view payload) {
  Reader r{payload};
  r.byte();
  ruletide::request req;
  req.session = r.str();
  req.profiles = r.list();
  req.host = r.str();
  req.method = r.str();
  req.path = r.str();
  std::size_t headers = r.u32();
  if (headers > r.in.size() / 8) throw std::runtime_error("truncated");
  req.headers.reserve(headers);
  for (std::size_t i = 0; i < headers; ++i) {
    std::string name = r.str();
    req.headers.emplace_back(std::move(name), r.str());
  }
  if (r.byte()) req.body = r.str();
  req.body_truncated = r.byte() != 0;
  return req;
}

std::string decision_frame(const ruletide::decision& d) {
  std::string out(4, '\0');
  out.push_back(binary_decide);
  out.push_back(static_cast<char>(d.index()));
  if (auto* a = std::get_if<ruletide::allow>(&d)) put_list(out, a->queries);
  if (auto* n = std::get_if<ruletide::deny>(&d)) {
    put_str(out, n->why.query);
    put_list(out, n->why.reasons);
  }
  if (auto* i = std::get_if<ruletide::invalid>(&d)) put_str(out, i->reason);
  const std::size_t n = out.size() - 4;
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out;
}

ruletide::decision read_decision(std::string_view payload) {
  Reader r{payload};
  if (r.byte() != static_cast<unsigned char>(binary_decide)) throw std::runtime_error("not a decision");
  switch (r.byte()) {
    case 0: return ruletide::allow{r.list()};
    case 1: {
      std::string query = r.str();
      return ruletide::deny{ruletide::denial{std::move(query), r.list()}};
    }
    case 2: return ruletide::decision(std::in_place_index<2>);
    case 3: return ruletide::invalid{r.str()};
    default: throw std::runtime_error("a decision case outside 0 to 3");
  }
}

// Reads exactly n bytes, waiting at most until `deadline` (none: forever).
IoResult read_exact(int fd, char* p, std::size_t n, const Clock::time_point* deadline) {
  while (n > 0) {
    ssize_t got = base::retry_eintr([&] { return ::recv(fd, p, n, 0); });
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (IoResult r = wait_ready(fd, POLLIN, deadline); r != IoResult::Ok) return r;
      continue;
    }
    if (got < 0) return IoResult::Error;
    if (got == 0) return IoResult::Eof;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return IoResult::Ok;
}

json answer(ruletide::policy_component& c, const json& call) {
  const std::string& op = call.at("op").get_ref<const std::string&>();
  if (op == "load") {
    ruletide::load_result r = c.load(call.at("policy").get<std::string>());
    if (auto* ok = std::get_if<ruletide::load_ok>(&r)) return {{"ok", ok->warnings}};
    return {{"err", std::get<ruletide::load_err>(r).reason}};
  }
  if (op == "needs-body") {
    return {{"value", c.needs_body(call.at("host").get<std::string>(), call.at("method").get<std::string>(),
                                   call.at("path").get<std::string>())}};
  }
  if (op == "describe") return {{"text", c.describe()}};
  throw std::runtime_error("unknown call " + op);
}

void restrict_worker(int fd) {
  // Nothing but the socket stays open, whatever the parent left behind.
  for (int other = 0; other < 1024; ++other) {
    if (other != fd && other != 2) ::close(other);
  }
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull >= 0) {
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    if (devnull > 2) ::close(devnull);
  }
  ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  rlimit as{policy_memory_limit + worker_code_allowance, policy_memory_limit + worker_code_allowance};
  ::setrlimit(RLIMIT_AS, &as);
  rlimit core{0, 0};
  ::setrlimit(RLIMIT_CORE, &core);
  ask_short_time_slice();
}

}  // namespace

constexpr unsigned long long short_time_slice_ns = 100000;

void ask_short_time_slice() {
  // A decision is a short burst between long waits: a short time slice lets
  // it run as soon as it is asked rather than after a busy thread's whole
  // slice (the request it answers waits for it). Kernels without custom
  // slices keep the default.
  struct {
    std::uint32_t size, policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime, deadline, period;
  } attr{};  // the kernel's first struct sched_attr
  attr.size = sizeof attr;
  attr.policy = SCHED_OTHER;
  attr.runtime = short_time_slice_ns;
  ::syscall(SYS_sched_setattr, 0, &attr, 0);
}

// A call's frame usually arrives whole in one read into the buffer a
// worker keeps; only a larger one grows it, for that call.
constexpr std::size_t worker_read = 64u << 10;

int policy_worker_main(int fd, std::unique_ptr<ruletide::policy_component> component) {
  restrict_worker(fd);
  std::vector<char> in(worker_read);
  std::size_t have = 0;
  // Reads what has arrived until `need` bytes are there; false at the end.
  auto fill = [&](std::size_t need) {
    if (in.size() < need) in.resize(need);
    while (have < need) {
      ssize_t got = base::retry_eintr([&] { return ::recv(fd, in.data() + have, in.size() - have, 0); });
      if (got <= 0) return false;
      have += static_cast<std::size_t>(got);
    }
    return true;
  };
  for (;;) {
    if (!fill(4)) return have == 0 ? 0 : 1;
    const std::uint32_t n = frame_length(in.data());
    if (n > max_frame) return 1;
    if (!fill(4 + std::size_t{n})) return 1;
    const std::string_view buf(in.data() + 4, n);
    std::string out;
    try {
      if (!buf.empty() && buf.front() == binary_decide) {
        out = decision_frame(component->decide(read_decide(buf)));
      } else {
        out = frame_of(answer(*component, json::from_cbor(buf)));
      }
    } catch (const std::bad_alloc&) {
      // Out of memory is the component's trap: the host sees the worker end.
      std::_Exit(3);
    }
    // The host sends one call at a time, but what follows is kept.
    std::memmove(in.data(), in.data() + 4 + n, have - 4 - n);
    have -= 4 + std::size_t{n};
    if (in.size() > worker_read && have <= worker_read) {
      in.resize(worker_read);
      in.shrink_to_fit();
    }
    if (write_all(fd, out.data(), out.size()) != IoResult::Ok) return 1;
  }
}

void run_builtin_worker() {
  std::_Exit(policy_worker_main(worker_fd, std::make_unique<ruletide::Component>()));
}

PolicyInstance::PolicyInstance(const WorkerCommand& cmd) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    throw base::os_error("socketpair").context("starting the policy worker");
  }
  base::UniqueFd ours(sv[0]), theirs(sv[1]);
  // Everything the child needs is made before fork: after it only
  // async-signal-safe calls.
  std::vector<std::string> args{cmd.executable};
  args.insert(args.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  pid_t pid = ::fork();
  if (pid < 0) throw base::os_error("fork").context("starting the policy worker");
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    if (theirs.get() == worker_fd) {
      int fl = fcntl(worker_fd, F_GETFD);
      fcntl(worker_fd, F_SETFD, fl & ~FD_CLOEXEC);
    } else if (dup2(theirs.get(), worker_fd) < 0) {
      _exit(127);
    }
    syscall(SYS_close_range, worker_fd + 1, ~0U, 0);
    execve(argv[0], argv.data(), envp);
    _exit(127);
  }
  child_ = std::make_unique<base::Child>(pid);
  // Decisions wait for the answer on an event loop, never in a read.
  ::fcntl(ours.get(), F_SETFL, ::fcntl(ours.get(), F_GETFL) | O_NONBLOCK);
  sock_ = std::move(ours);
}

PolicyInstance::~PolicyInstance() {
  // Closing our end ends the worker's loop; the Child handle kills and
  // reaps whatever is left.
  sock_.reset();
}

std::optional<std::string> PolicyInstance::ended() {
  if (dead_) return "the policy worker is no longer running";
  if (!child_) return "the policy worker was never started";
  pollfd p{child_->pidfd(), POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return std::nullopt;
  dead_ = true;
  base::ExitStatus st = child_->wait();
  return st.signaled ? "the policy worker was killed by signal " + std::to_string(st.value)
                     : "the policy worker exited with status " + std::to_string(st.value);
}

void PolicyInstance::end() {
  dead_ = true;
  if (child_) {
    child_->signal(SIGKILL);
    child_->wait();
  }
}

void PolicyInstance::trap(std::string why) {
  dead_ = true;
  if (child_) {
    child_->signal(SIGKILL);
    child_->wait();
  }
  throw base::Error(std::move(why));
}

void PolicyInstance::died() {
  dead_ = true;
  base::ExitStatus st = child_->wait();
  throw base::Error(st.signaled ? "the policy worker was killed by signal " + std::to_string(st.value)
                                : "the policy worker exited with status " + std::to_string(st.value));
}

std::string PolicyInstance::call(const std::string& frame, std::chrono::milliseconds deadline) {
  if (dead_) throw base::Error("the policy worker is no longer running");
  const auto until = Clock::now() + deadline;
  auto finish = [&](IoResult r) {
    if (r == IoResult::Ok) return;
    if (r == IoResult::Timeout) {
      trap("the call ran past its deadline of " + std::to_string(deadline.count()) + "ms and the policy worker was killed");
    }
    died();
  };
  if (IoResult r = write_all(sock_.get(), frame.data(), frame.size(), &until); r != IoResult::Ok) {
    if (r == IoResult::Error) trap("the policy worker is gone: " + std::string(std::strerror(errno)));
    finish(r);
  }
  char len[4];
  finish(read_exact(sock_.get(), len, 4, &until));
  const std::uint32_t n = frame_length(len);
  if (n > max_frame) trap("the policy worker sent an oversized answer");
  std::string buf(n, '\0');
  finish(read_exact(sock_.get(), buf.data(), n, &until));
  return buf;
}

namespace {

// How much of an answer is asked for at once: a decision's answer fits.
constexpr std::size_t answer_read = 512;

}  // namespace

asio::awaitable<std::string> PolicyInstance::exchange(std::string frame) {
  if (dead_) throw base::Error("the policy worker is no longer running");
  // The frame goes out at once: the socket's buffer is empty between calls
  // and a decision's frame fits; only a large body's rest waits on the loop.
  const ssize_t sent =
      base::retry_eintr([&] { return ::send(sock_.get(), frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    if (errno == EPIPE || errno == ECONNRESET) died();
    trap("the policy worker is gone: " + std::string(std::strerror(errno)));
  }
  auto done = static_cast<std::size_t>(std::max<ssize_t>(sent, 0));
  asio::local::stream_protocol::socket s(co_await asio::this_coro::executor);
  s.assign(asio::local::stream_protocol(), sock_.get());
  // Lent for the call: the socket stays ours, whatever ends the call.
  struct Lend {
    asio::local::stream_protocol::socket& s;
    ~Lend() {
      boost::system::error_code ignored;
      s.release(ignored);
    }
  } lend{s};
  boost::system::error_code ec;
  if (done < frame.size()) {
    co_await asio::async_write(s, asio::buffer(frame.data() + done, frame.size() - done),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  // One read takes a decision's whole answer; a longer one reads on.
  std::string in(answer_read, '\0');
  std::size_t have = 0, need = 4;
  while (!ec && have < need) {
    have += co_await s.async_read_some(asio::buffer(in.data() + have, in.size() - have),
                                       asio::redirect_error(asio::use_awaitable, ec));
    if (need == 4 && have >= 4) {
      const std::uint32_t n = frame_length(in.data());
      if (n > max_frame) trap("the policy worker sent an oversized answer");
      need = 4 + std::size_t{n};
      if (in.size() < need) in.resize(need);
    }
  }
  if (ec == asio::error::operation_aborted) {
    // A decision dropped mid-call: the worker's answer would meet the next.
    trap("the call was cancelled and the policy worker was killed");
  }
  if (ec == asio::error::eof || ec == asio::error::broken_pipe || ec == asio::error::connection_reset) died();
  if (ec) trap("the policy worker is gone: " + ec.message());
  if (have > need) trap("the policy worker answered more than it was asked");
  in.resize(need);
  in.erase(0, 4);
  co_return in;
}

namespace {

json parse_answer(const std::string& buf) {
  json j = json::from_cbor(buf, true, false);
  if (j.is_discarded() || !j.is_object()) throw base::Error("malformed answer from the policy worker");
  return j;
}

template <class F>
auto lift(F&& f) {
  try {
    return f();
  } catch (const json::exception& e) {
    throw base::Error(std::string("malformed answer from the policy worker: ") + e.what());
  }
}

}  // namespace

ruletide::load_result PolicyInstance::load(const std::string& policy, std::chrono::milliseconds deadline) {
  json j = parse_answer(call(frame_of({{"op", "load"}, {"policy", policy}}), deadline));
  return lift([&]() -> ruletide::load_result {
    if (j.contains("ok")) return ruletide::load_ok{j.at("ok").get<std::vector<std::string>>()};
    return ruletide::load_err{j.at("err").get<std::string>()};
  });
}

bool PolicyInstance::needs_body(const std::string& host, const std::string& method, const std::string& path,
                                std::chrono::milliseconds deadline) {
  json j = parse_answer(call(frame_of({{"op", "needs-body"}, {"host", host}, {"method", method}, {"path", path}}), deadline));
  return lift([&] { return j.at("value").get<bool>(); });
}

std::string PolicyInstance::describe(std::chrono::milliseconds deadline) {
  json j = parse_answer(call(frame_of({{"op", "describe"}}), deadline));
  return lift([&] { return j.at("text").get<std::string>(); });
}

asio::awaitable<ruletide::decision> PolicyInstance::decide(const ruletide::request& req) {
  std::string answer = co_await exchange(decide_frame(req));
  try {
    co_return read_decision(answer);
  } catch (const std::runtime_error& e) {
    throw base::Error(std::string("malformed answer from the policy worker: ") + e.what());
  }
}

}  // namespace ferrowlight_policyhost
