/*
 * Decides whether a proxied request is permitted by asking worker processes that have loaded the
 * policy, and turns each outcome but an allow into a refusal. `builtin` sets three threads around
 * one shared State: a keeper that starts and replaces workers, a clock that kills overdue calls,
 * and a courier that carries calls that had to wait. A decision passes from `decide` through
 * `decide_request` and `run` to `carry`, which talks to the worker and records the outcome. Pool,
 * queue and call flags change under `State::lock`, which is released while a worker starts, the
 * keeper polls or an answer is awaited.
 */
#include "policyhost/host.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async_signal.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "policyhost/revision.hpp"

namespace ferrowlight_policyhost {

namespace asio = boost::asio;
using ferrowlight_ghproxy::PolicyVerdict;

namespace {
constexpr std::string_view host_target = "ferrowlight_ruletide";

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// Accepts tab and 0x20 to 0x7E, so a newline, a NUL or a UTF-8 byte such as 0xC3 fails the whole
// value; an empty value passes.
bool visible(const std::string& v) {
  for (unsigned char c : v) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  }
  return true;
}
}  // namespace

// A negative duration counts as zero, and zero falls through to "ns", which is exempt from the
// non-zero test, giving "0ns". For 12304 ns the seconds and milliseconds are skipped, 12 is the
// whole part in µs and 304 the rest: "12.304µs".
std::string format_duration(std::chrono::nanoseconds d) {
  auto ns = static_cast<unsigned long long>(d.count() < 0 ? 0 : d.count());
  struct Unit {
    unsigned long long per;
    const char* name;
    int digits;
  } units[] = {{1000000000ULL, "s", 9}, {1000000ULL, "ms", 6}, {1000ULL, "µs", 3}, {1ULL, "ns", 0}};
  for (const auto& u : units) {
    if (ns / u.per == 0 && u.per != 1) continue;
    std::string out = std::to_string(ns / u.per);
    if (u.digits > 0) {
      // Padding to the unit's width keeps the leading zeros: 1005 ns leaves 5, written "005", for
      // "1.005µs" and not "1.5µs". A rest of zero is stripped entirely, so no point is written.
      std::string frac = fmt::format("{:0{}}", ns % u.per, u.digits);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      if (!frac.empty()) out += "." + frac;
    }
    return out + u.name;
  }
  return "0ns";
}

ruletide::request component_request(const ferrowlight_ghproxy::PolicyRequest& r) {
  ruletide::request q;
  q.session = r.session;
  q.profiles = r.profiles;
  q.host = r.host;
  q.method = r.method;
  q.path = r.path;
  for (const auto& [name, values] : r.headers) {
    // Each value becomes a pair of its own and is tested alone: one unprintable value is dropped
    // while the header's other values still go to the component.
    for (const auto& v : values) {
      if (visible(v)) q.headers.emplace_back(name, v);
    }
  }
  q.body = r.body;
  q.body_truncated = r.body_truncated;
  return q;
}

PolicyInstance PolicyHost::instantiate(const WorkerCommand& worker) {
  try {
    return PolicyInstance(worker);
  } catch (const base::Error& e) {
    throw e.context("instantiating the policy component");
  }
}

std::vector<std::string> PolicyHost::load_policy(PolicyInstance& instance, const std::string& policy,
                                                 std::chrono::milliseconds deadline) {
  ruletide::load_result r = instance.load(policy, deadline);
  if (auto* err = std::get_if<ruletide::load_err>(&r)) throw base::Error("policy rejected by the component: " + err->reason);
  return std::get<ruletide::load_ok>(r).warnings;
}

// Call it without the lock, which it takes itself twice. The load may last as long as
// `start_deadline`, and decisions must be able to use the pool meanwhile.
PolicyInstance PolicyHost::start_worker(State& s, std::vector<std::string>* warnings) {
  PolicyInstance inst = instantiate(s.worker);
  {
    // Seen by an exec's preparation, which ends a start in progress too.
    std::lock_guard g(s.lock);
    s.starting_pidfd = inst.pidfd();
  }
  // Declared after `inst` and so destroyed first: when the load throws, the pidfd is withdrawn
  // before the instance goes, and no one signals a stale descriptor number.
  struct Clear {
    State& s;
    ~Clear() {
      std::lock_guard g(s.lock);
      s.starting_pidfd = -1;
    }
  } clear{s};
  std::vector<std::string> w = load_policy(inst, s.policy);
  if (warnings) *warnings = std::move(w);
  return inst;
}

// Returns once the first worker has loaded the policy, or throws that start's failure. The rest of
// the pool fills in the background, so a new host may still have fewer workers than its target.
PolicyHost::Built PolicyHost::builtin(std::string policy, WorkerCommand worker, std::size_t workers) {
  const auto start = std::chrono::steady_clock::now();
  auto s = std::make_shared<State>();
  s->worker = std::move(worker);
  s->policy = std::move(policy);
  s->target = workers > 0 ? workers : base::usable_cores();
  // The keeper sleeps in poll() and not on a condition variable, so this descriptor is how other
  // threads wake it.
  s->wake = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s->wake) throw base::os_error("eventfd").context("starting the policy workers");
  ruletide::OperationTable none;
  s->body_routes = std::make_unique<ruletide::RouteMap>(none);
  s->clock = std::thread([raw = s.get()] { clock_loop(*raw); });
  s->courier = std::thread([raw = s.get()] {
    ask_short_time_slice();
    raw->courier_io.run();
  });
  // The first worker answers for the policy (its warnings, the
  // description); the keeper then starts the rest of the pool.
  std::promise<std::vector<std::string>> first;
  auto first_done = first.get_future();
  s->keeper = std::thread([raw = s.get(), &first] {
    State& st = *raw;
    std::unique_ptr<Worker> w;
    try {
      std::vector<std::string> warnings;
      PolicyInstance inst = start_worker(st, &warnings);
      try {
        st.description = inst.describe(call_deadline);
      } catch (const base::Error& e) {
        // A failed description does not fail the load, but a failed second start does. That start
        // passes null because the warnings of the first load are already held.
        st.description = "(describe failed: " + e.one_line() + ")";
        // The worker died with the call; the pool needs a live one.
        inst = start_worker(st, nullptr);
      }
      w = std::make_unique<Worker>(Worker{std::move(inst)});
      // The result is set before the worker joins `live`, so an early decision may find the pool
      // empty; `run` treats that as a worker coming and waits for `offer`. The description is
      // written earlier still, so the waiting thread can read it without the lock.
      first.set_value(std::move(warnings));
    } catch (...) {
      first.set_exception(std::current_exception());
      return;
    }
    {
      std::lock_guard g(st.lock);
      st.live.push_back(std::move(w));
      offer(st, st.live.back().get());
    }
    st.changed.notify_all();
    keeper_loop(st);
  });
  std::vector<std::string> warnings;
  try {
    warnings = first_done.get();
  } catch (...) {
    // The keeper refers to `first` on this stack, so it has to end before the exception unwinds
    // the frame. Dropping the State then stops the clock and the courier.
    s->keeper.join();
    throw;
  }
  base::log::info(host_target, "policy component {} ready in {}: {}", "built-in component",
                  format_duration(std::chrono::steady_clock::now() - start), s->description);
  s->exec_hold.emplace([raw = s.get()] { prepare_exec(*raw); }, [raw = s.get()] { resume_after_exec(*raw); });
  s->load_time = std::chrono::steady_clock::now() - start;
  return Built{std::shared_ptr<PolicyHost>(new PolicyHost(std::move(s))), std::move(warnings)};
}

PolicyHost::Built PolicyHost::from_file(const std::filesystem::path& path, std::string) {
  throw base::Error("this build cannot load WebAssembly components").context("loading policy component " + path.string());
}

std::vector<pid_t> PolicyHost::worker_pids() const {
  std::lock_guard g(state_->lock);
  std::vector<pid_t> out;
  for (const auto& w : state_->live) out.push_back(w->instance.pid());
  return out;
}

void PolicyHost::State::poke() const { base::signal_eventfd(wake.get()); }

void PolicyHost::State::wake_all() {
  // The pointers are valid here: `run` sets one before it queues its call, and its `Leave` clears
  // it and unqueues the call under this same lock.
  for (const auto& c : waiters) base::detail::wake(c->wakeup);
}

PolicyHost::State::~State() {
  // The exec hooks go first because they use this State. Next the flag is set and any starting
  // worker killed, so that joining the keeper does not last until the start's deadline. The
  // courier stops last.
  exec_hold.reset();
  {
    std::lock_guard g(lock);
    stopping = true;
    // A start in progress is not waited for.
    if (starting_pidfd >= 0) ::syscall(SYS_pidfd_send_signal, starting_pidfd, SIGKILL, nullptr, 0);
  }
  if (wake) poke();
  clock_wake.notify_all();
  if (keeper.joinable()) keeper.join();
  if (clock.joinable()) clock.join();
  // Calls still carried are dropped with the loop, before their workers.
  courier_work.reset();
  courier_io.stop();
  if (courier.joinable()) courier.join();
}

// Moves a worker whose process is gone out of the pool, for the keeper to
// drop (it may be polling the worker's pidfd) and replace.
void PolicyHost::retire(State& s, Worker* w, std::unique_lock<std::mutex>&) {
  // A worker no longer in `live` is left alone, so a repeated call is harmless. The raw pointer
  // leaves `idle` before ownership moves to `retired`, where the object stays valid for a caller
  // that still holds the lock.
  auto it = std::find_if(s.live.begin(), s.live.end(), [&](const auto& p) { return p.get() == w; });
  if (it == s.live.end()) return;
  s.idle.erase(std::remove(s.idle.begin(), s.idle.end(), w), s.idle.end());
  s.retired.push_back(std::move(*it));
  s.live.erase(it);
  s.poke();
}

void PolicyHost::keeper_loop(State& s) {
  using Clock = std::chrono::steady_clock;
  // Failed starts wait 250, 500, 1000, 2000, 4000 and 8000 ms, then 10000 ms each time, as
  // doubling 8000 passes the cap. A success returns the wait to 250 ms.
  constexpr std::chrono::milliseconds first_retry{250}, last_retry{10000};
  auto retry_in = first_retry;
  Clock::time_point retry_at{};
  std::unique_lock g(s.lock);
  while (!s.stopping) {
    {
      // The retired workers' processes were reaped by their failed calls.
      auto dropped = std::move(s.retired);
      s.retired.clear();
      g.unlock();
      // Destroyed with the lock released, so that decisions are not held up by the teardown.
      dropped.clear();
      g.lock();
    }
    if (!s.paused && s.live.size() < s.target && Clock::now() >= retry_at) {
      // While this is set, `run` keeps calls waiting even with no live worker, and `prepare_exec`
      // waits for the start to finish.
      s.starting = true;
      g.unlock();
      std::optional<PolicyInstance> inst;
      std::string failure;
      try {
        inst.emplace(start_worker(s, nullptr));
      } catch (const base::Error& e) {
        failure = e.one_line();
      }
      g.lock();
      s.starting = false;
      // The flags are read again because an exec or a shutdown may have begun during the start. A
      // start killed for that reason is not recorded as a failure and does not lengthen the retry
      // wait.
      if (inst && !s.paused && !s.stopping) {
        s.live.push_back(std::make_unique<Worker>(Worker{std::move(*inst)}));
        offer(s, s.live.back().get());
        s.start_failure.reset();
        retry_in = first_retry;
      } else if (!inst && !s.paused && !s.stopping) {
        base::log::warn(host_target, "policy component could not be re-instantiated: {}", failure);
        s.start_failure = failure;
        retry_at = Clock::now() + retry_in;
        retry_in = std::min(retry_in * 2, last_retry);
      }
      s.wake_all();
      s.changed.notify_all();
      // The lock has been held since the flags were tested, so a worker found here was not moved
      // into the pool and is still owned by `inst`.
      if (inst && (s.paused || s.stopping)) {
        g.unlock();
        inst.reset();
        g.lock();
      }
      continue;
    }
    // Wait for a worker's end, a retry's time, or a word from a call.
    std::vector<pollfd> fds{{s.wake.get(), POLLIN, 0}};
    // `who[i]` belongs to `fds[i + 1]`, since the first entry is the wake descriptor.
    std::vector<Worker*> who;
    for (const auto& w : s.live) {
      // A dead process leaves its pidfd readable. Polling it again while its call is still
      // unwinding would make this loop spin.
      if (w->death_seen || w->instance.pidfd() < 0) continue;
      fds.push_back({w->instance.pidfd(), POLLIN, 0});
      who.push_back(w.get());
    }
    int timeout = -1;
    if (!s.paused && s.live.size() < s.target) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(retry_at - Clock::now()).count();
      // The cast drops part of a millisecond, so one is added to wake after the retry time and not
      // just before it: 249.6 ms left becomes a timeout of 250.
      timeout = static_cast<int>(std::max<long long>(0, left) + 1);
    }
    g.unlock();
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n > 0 && (fds[0].revents & POLLIN)) base::drain_eventfd(s.wake.get());
    g.lock();
    std::vector<std::unique_ptr<Worker>> gone;
    // On a timeout or an error no entry is examined. The pointers outlive the unlocked poll
    // because this thread alone destroys pooled workers, but a call may have retired one, hence
    // the search in `live`.
    for (std::size_t i = 0; n > 0 && i < who.size(); ++i) {
      if (!(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Worker* w = who[i];
      auto it = std::find_if(s.live.begin(), s.live.end(), [&](const auto& p) { return p.get() == w; });
      if (it == s.live.end()) continue;  // retired meanwhile
      if (w->busy) {
        // Its call sees the end and hands it back.
        w->death_seen = true;
        continue;
      }
      s.idle.erase(std::remove(s.idle.begin(), s.idle.end(), w), s.idle.end());
      auto why = w->instance.ended();
      if (!s.paused) {
        base::log::warn(host_target, "policy component failed: {}; re-instantiating",
                        why.value_or("the policy worker is no longer running"));
      }
      gone.push_back(std::move(*it));
      s.live.erase(it);
    }
    // Waiting calls must look again: if that was the last worker and its replacement cannot start,
    // they have to be refused.
    if (!gone.empty()) {
      s.wake_all();
      s.changed.notify_all();
    }
  }
}

// Each pass kills the overdue calls and sleeps until the earliest remaining end. With calls given
// at 0 and 500 ms and a 2000 ms limit, it wakes at 2000, kills the first if it is still busy, then
// sleeps until 2500.
void PolicyHost::clock_loop(State& s) {
  std::unique_lock g(s.lock);
  while (!s.stopping) {
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    for (const auto& w : s.live) {
      // A killed worker stays busy until its call notices, so `overran` keeps it from being
      // signalled again on later passes.
      if (!w->busy || w->overran) continue;
      if (w->call_until <= now) {
        // Its call sees the end and fails with the deadline.
        w->overran = true;
        ::syscall(SYS_pidfd_send_signal, w->instance.pidfd(), SIGKILL, nullptr, 0);
      } else if (!next || w->call_until < *next) {
        next = w->call_until;
      }
    }
    s.watching = next.has_value();
    if (next)
      s.clock_wake.wait_until(g, *next);
    else
      s.clock_wake.wait(g);
  }
}

// Before this process execs itself: no worker is left for the new image,
// which could never reap it.
void PolicyHost::prepare_exec(State& s) {
  std::unique_lock g(s.lock);
  // Set before the kills, so the keeper does not replace the workers that are about to die.
  s.paused = true;
  for (const auto& w : s.live) ::syscall(SYS_pidfd_send_signal, w->instance.pidfd(), SIGKILL, nullptr, 0);
  if (s.starting_pidfd >= 0) ::syscall(SYS_pidfd_send_signal, s.starting_pidfd, SIGKILL, nullptr, 0);
  for (Worker* w : s.idle) w->instance.end();
  // A busy worker is reaped by its failing call, a start by its failure.
  s.changed.wait_for(g, std::chrono::seconds(3), [&] {
    return !s.starting && std::none_of(s.live.begin(), s.live.end(), [](const auto& w) { return w->busy; });
  });
}

void PolicyHost::resume_after_exec(State& s) {
  {
    std::lock_guard g(s.lock);
    s.paused = false;
    // With the old failure cleared, waiting calls count on a new start again. The poke below is
    // needed because a paused keeper polls without a timeout.
    s.start_failure.reset();
    s.wake_all();
  }
  s.poke();
}

PolicyHost::Worker* PolicyHost::take_idle(State& s, std::unique_lock<std::mutex>& held, const std::shared_ptr<Call>& call) {
  while (!s.idle.empty()) {
    // The most recently freed worker is taken first.
    Worker* w = s.idle.back();
    s.idle.pop_back();
    // A worker that died while idle is not given the call.
    if (auto dead = w->instance.ended()) {
      base::log::warn(host_target, "policy component failed: {}; re-instantiating", *dead);
      retire(s, w, held);
      continue;
    }
    hand_out(s, w, call);
    return w;
  }
  return nullptr;
}

void PolicyHost::hand_out(State& s, Worker* w, const std::shared_ptr<Call>& call) {
  w->busy = true;
  call->given = w;
  // Later than any deadline the clock waits for: it needs a word only
  // when it waits for none.
  w->call_until = std::chrono::steady_clock::now() + call_deadline;
  if (!s.watching) {
    // Set here and not left to the clock, so that further calls given before it wakes do not
    // notify it again.
    s.watching = true;
    s.clock_wake.notify_one();
  }
}

void PolicyHost::offer(State& s, Worker* w) {
  if (s.waiters.empty()) {
    s.idle.push_back(w);
    return;
  }
  // The worker is marked busy and its deadline starts now, before the courier runs the call, so no
  // one else can take it in between. The shared pointer keeps the call alive if its asker leaves.
  std::shared_ptr<Call> first = std::move(s.waiters.front());
  s.waiters.pop_front();
  hand_out(s, w, first);
  // Never run inline, even from the courier's own loop: the lock is held.
  asio::post(s.courier_io, [&s, w, first] { asio::co_spawn(s.courier_io, carry(s, w, first), asio::detached); });
}

asio::awaitable<bool> PolicyHost::run(State& s, const std::shared_ptr<Call>& call, std::string& why) {
  base::detail::Wakeup wakeup(co_await asio::this_coro::executor);
  // Runs however `run` ends, a cancellation's exception included. A finished call needs nothing
  // more; a queued one leaves the queue; one in progress loses its worker.
  struct Leave {
    State& s;
    Call& call;
    ~Leave() {
      std::lock_guard g(s.lock);
      call.wakeup = nullptr;
      if (call.done) return;
      call.abandoned = true;
      auto it = std::find_if(s.waiters.begin(), s.waiters.end(), [&](const auto& c) { return c.get() == &call; });
      if (it != s.waiters.end()) s.waiters.erase(it);
      // Gone mid-call (cancelled): the worker's answer would meet the next
      // call, so the worker ends; its call fails and it is replaced.
      if (call.given) ::syscall(SYS_pidfd_send_signal, call.given->instance.pidfd(), SIGKILL, nullptr, 0);
    }
  } leave{s, *call};
  // Stays true after `offer` takes the call off the queue. From then on `given` or `done` is set,
  // so the loop neither queues it twice nor refuses it.
  bool queued = false;
  for (;;) {
    Worker* idle = nullptr;
    {
      std::unique_lock g(s.lock);
      call->wakeup = &wakeup;
      if (call->done) co_return true;
      if (!call->given) {
        // A worker is coming if one lives, one is starting, or the keeper is free to start one and
        // its last start did not fail. After a failed start with an empty pool, calls are refused
        // at once between retries instead of waiting.
        const bool coming = !s.live.empty() || s.starting || (!s.paused && !s.start_failure && !s.stopping);
        if (!coming) {
          why = s.start_failure.value_or("the policy worker is no longer running");
          co_return false;
        }
        // A newcomer takes an idle worker only with no one ahead of it.
        if (!queued && !(s.waiters.empty() && (idle = take_idle(s, g, call)))) {
          s.waiters.push_back(call);
          queued = true;
        }
      }
    }
    if (idle) {
      // An idle worker is talked to from this loop, with no thread between;
      // only a decision that waited is carried by the courier.
      co_await carry(s, idle, call);
      co_return true;
    }
    // Waking does not mean an answer: `wake_all` also lands here, so the loop tests the state
    // again.
    co_await wakeup.wait();
    co_await base::detail::Wakeup::throw_if_cancelled();
  }
}

asio::awaitable<void> PolicyHost::carry(State& s, Worker* w, std::shared_ptr<Call> call) {
  bool answered = false;
  std::optional<ruletide::decision> d;
  std::string failure;
  try {
    d = co_await w->instance.decide(call->req);
    answered = true;
  } catch (const base::Error& e) {
    failure = e.one_line();
  }
  // Without an answer the worker's state is unknown, so it is ended before the lock is taken and
  // `release` retires it.
  if (!answered) w->instance.end();
  std::unique_lock g(s.lock);
  // Cleared in the same locked section that sets `done`. Otherwise a late `Leave` could kill this
  // worker after it had been freed and given to another call.
  call->given = nullptr;
  if (release(s, w, answered, g)) {
    // The clock's kill is the deadline, not a crash of the component.
    failure = "the call ran past its deadline of " + std::to_string(call_deadline.count()) + "ms and the policy worker was killed";
  } else if (!answered && call->abandoned) {
    failure = "the call was cancelled and the policy worker was killed";
  }
  if (!answered) base::log::warn(host_target, "policy component failed: {}; re-instantiating", failure);
  // If the answer arrived just as the clock killed the worker, both fields are filled.
  // `decide_request` looks at the answer first, so the decision stands although the worker is
  // replaced.
  call->answer = std::move(d);
  call->failure = std::move(failure);
  call->done = true;
  // Woken under the lock, so the asking coroutine cannot destroy its wakeup at the same moment.
  base::detail::wake(call->wakeup);
  g.unlock();
  // `prepare_exec` may be waiting for the last busy worker to leave the pool.
  s.changed.notify_all();
}

bool PolicyHost::release(State& s, Worker* w, bool answered, std::unique_lock<std::mutex>& held) {
  // Must come before `offer`, which may hand the worker straight to a waiting call and mark it
  // busy again.
  w->busy = false;
  if (!answered || w->death_seen || w->overran) {
    retire(s, w, held);
  } else {
    offer(s, w);
  }
  // Still readable after `retire`, as the keeper cannot drop the worker while the lock is held.
  return w->overran;
}

bool PolicyHost::needs_body(const std::string& host, const std::string& method, const std::string& path) {
  // Answered from the host's copy of the body routes: a proxy worker never
  // waits here for a decision in progress.
  return ruletide::needs_body(*state_->body_routes, host, method, path);
}

// Holds the State by value, so the pool outlives a decision in progress even if the host is
// released.
asio::awaitable<PolicyVerdict> PolicyHost::decide_request(std::shared_ptr<State> state, ruletide::request r) {
  auto call = std::make_shared<Call>();
  call->req = std::move(r);
  {
    std::string why;
    if (!co_await run(*state, call, why)) co_return PolicyVerdict::refused("policy module failed: " + why);
  }
  // Done: the courier no longer touches the call.
  if (!call->answer) co_return PolicyVerdict::refused("policy module failed: " + call->failure);
  const ruletide::request& req = call->req;
  ruletide::decision& d = *call->answer;
  switch (ruletide::case_of(d)) {
    case ruletide::decision_case::allow:
      // Query values (signatures, tokens) never reach the log.
      if (base::log::enabled(base::log::Level::Debug, host_target))
        base::log::debug(host_target, "session {}: {} https://{}{} allowed: {}", req.session, req.method, req.host,
                         ferrowlight_ghproxy::redact_query(req.path), join(std::get<ruletide::allow>(d).queries));
      co_return PolicyVerdict::allowed();
    case ruletide::decision_case::deny: {
      const auto& why = std::get<ruletide::deny>(d).why;
      // With reasons "a" and "b" the message ends in "is not permitted (a, b)"; without reasons
      // the brackets are left out.
      if (why.reasons.empty()) co_return PolicyVerdict::refused(why.query + " is not permitted");
      co_return PolicyVerdict::refused(why.query + " is not permitted (" + join(why.reasons) + ")");
    }
    case ruletide::decision_case::needs_body:
      co_return PolicyVerdict::refused("the policy needs the request body, which the proxy did not supply");
    case ruletide::decision_case::invalid:
      co_return PolicyVerdict::refused("request could not be mapped: " + std::get<ruletide::invalid>(d).reason);
  }
  co_return PolicyVerdict::refused("request could not be mapped: unknown decision");
}

asio::awaitable<PolicyVerdict> PolicyHost::decide(const ferrowlight_ghproxy::PolicyRequest& request) {
  // The request is copied into the decision before its first suspension:
  // the proxy may drop it while the decision runs.
  ruletide::request question = component_request(request);
  // A failure inside the decision becomes a refusal, so the proxy gets a verdict instead of a
  // standard exception.
  try {
    co_return co_await decide_request(state_, std::move(question));
  } catch (const std::exception& e) {
    co_return PolicyVerdict::refused(std::string("policy task failed: ") + e.what());
  }
}

PolicyVerdict PolicyHost::decide_blocking(const ruletide::request& req) {
  // A private loop drives this one coroutine, and the calling thread blocks until it ends. The
  // lambda may therefore refer to `req` and `out` on this stack.
  asio::io_context io;
  // Starts as a refusal, so a loop that ends without running the decision does not permit the
  // request.
  PolicyVerdict out = PolicyVerdict::refused("policy task failed: it did not run");
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          out = co_await decide_request(state_, req);
        } catch (const std::exception& e) {
          out = PolicyVerdict::refused(std::string("policy task failed: ") + e.what());
        }
      },
      asio::detached);
  io.run();
  return out;
}

std::shared_ptr<PolicyHost> load_github_policy(const std::filesystem::path& policy_path,
                                               const std::optional<std::filesystem::path>& module_path,
                                               std::string_view log_target, WorkerCommand worker) {
  const std::string shown = policy_path.string();
  std::string text;
  {
    std::ifstream f(policy_path, std::ios::binary);
    if (!f) throw base::os_error("opening " + shown).context("reading the GitHub policy " + shown);
    std::ostringstream ss;
    ss << f.rdbuf();
    // Tests the file and not the string stream, which reports failure when nothing was copied: an
    // empty policy file is passed on as empty text.
    if (f.bad()) throw base::os_error("reading " + shown).context("reading the GitHub policy " + shown);
    text = ss.str();
  }
  // Checked before the host is built, so malformed text is reported without starting a worker.
  if (!base::valid_utf8(text))
    throw base::Error("stream did not contain valid UTF-8").context("reading the GitHub policy " + shown);
  std::string name = module_path ? module_path->string() : "the built-in component (ruletide " + std::string(component_revision) + ")";
  PolicyHost::Built built;
  try {
    // With a component file named, the worker command goes unused.
    built = module_path ? PolicyHost::from_file(*module_path, std::move(text)) : PolicyHost::builtin(std::move(text), std::move(worker));
  } catch (const base::Error& e) {
    throw e.context("loading the GitHub policy " + shown + " with " + name);
  }
  // Warnings are logged but do not stop the load.
  for (const auto& w : built.warnings) base::log::warn(log_target, "github policy {}: {}", shown, w);
  base::log::info(log_target, "github policy {} loaded with {} in {} ({})", shown, name,
                  format_duration(built.host->load_time()), built.host->description());
  return built.host;
}

}  // namespace ferrowlight_policyhost
