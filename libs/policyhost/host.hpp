#pragma once
// The request policy that evaluates the daemon's Cedar policy in the policy
// component. Calls run on a pool of long-lived workers (one per core, each
// one call at a time and under the memory cap), all started when the policy
// loads. A decision that finds an idle worker talks to it on the asking
// coroutine's own executor; one that has to wait is handed its worker by a
// courier thread, whose event loop does nothing else: it carries the call
// and frees the worker the moment the answer arrives, so a busy pool's
// workers never idle while an asking thread is busy with other work. A
// clock thread kills a worker whose call runs past its deadline. One keeper thread
// starts every worker, one at a time and with a deadline of its own far
// longer than a call's, replaces a worker as soon as it is seen dead (its
// pidfd fires, or its call failed), and retries a start that failed: the
// pool's size is never lowered. A call waits for any live worker rather
// than being refused while one is coming; a freed worker goes to the call
// that waited longest.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "ghproxy/proxy.hpp"
#include "policyhost/worker.hpp"
#include "ruletide/map.hpp"

namespace base::detail {
class Wakeup;
}

namespace ferrowlight_policyhost {

inline constexpr std::chrono::milliseconds epoch_tick{100};
inline constexpr int epoch_deadline_ticks = 20;
inline constexpr std::chrono::milliseconds call_deadline = epoch_tick * epoch_deadline_ticks;
// A worker's start (its exec and the policy's load): a busy machine takes
// far longer for it than for a decision, and no request waits on it while
// another worker lives.
inline constexpr std::chrono::milliseconds start_deadline{30000};

// "1.5s", "850ms", "12.304µs": the largest unit with a non-zero integer part,
// the exact fraction without trailing zeros.
std::string format_duration(std::chrono::nanoseconds d);

// What the component is asked about one request, with the header rules of
// the policy interface applied.
ruletide::request component_request(const ferrowlight_ghproxy::PolicyRequest& r);

class PolicyHost final : public ferrowlight_ghproxy::RequestPolicy {
 public:
  struct Built;
  // The component built into the executable, run in `workers` processes of
  // `worker` (0: one per core).
  static Built builtin(std::string policy, WorkerCommand worker = {}, std::size_t workers = 0);
  // A component file: this build has no WebAssembly runtime, so it fails.
  static Built from_file(const std::filesystem::path& path, std::string policy);

  static PolicyInstance instantiate(const WorkerCommand& worker);
  static std::vector<std::string> load_policy(PolicyInstance& instance, const std::string& policy,
                                              std::chrono::milliseconds deadline = start_deadline);

  bool needs_body(const std::string& host, const std::string& method, const std::string& path) override;
  boost::asio::awaitable<ferrowlight_ghproxy::PolicyVerdict> decide(const ferrowlight_ghproxy::PolicyRequest& request) override;
  // The same decision on the calling thread, for callers outside a coroutine.
  ferrowlight_ghproxy::PolicyVerdict decide_blocking(const ruletide::request& req);

  const std::string& description() const { return state_->description; }
  std::chrono::nanoseconds load_time() const { return state_->load_time; }
  // The live workers' process ids, for tests.
  std::vector<pid_t> worker_pids() const;

 private:
  struct Worker {
    PolicyInstance instance;
    bool busy = false;        // a call holds it
    bool death_seen = false;  // its pidfd fired during a call
    // Under lock: the end of the call it was given, and whether the clock
    // killed it there.
    std::chrono::steady_clock::time_point call_until{};
    bool overran = false;
  };
  // One decision: waiting for a worker (a freed one is handed to it
  // directly), then carried, by the courier when it waited; the outcome is
  // left here.
  struct Call {
    ruletide::request req;
    base::detail::Wakeup* wakeup = nullptr;  // under lock: the asking coroutine, while it waits
    Worker* given = nullptr;                 // under lock
    bool done = false;                       // under lock
    bool abandoned = false;                  // under lock: the asking coroutine is gone
    std::optional<ruletide::decision> answer;
    std::string failure;
  };
  struct State {
    WorkerCommand worker;
    std::string policy;
    std::string description;
    std::chrono::nanoseconds load_time{};
    std::size_t target = 1;  // the pool's size, never lowered
    mutable std::mutex lock;
    std::condition_variable changed;              // a call ended, a worker started or failed to start
    std::deque<std::shared_ptr<Call>> waiters;    // under lock: decisions waiting for a worker, oldest first
    std::vector<std::unique_ptr<Worker>> live;    // under lock
    std::vector<Worker*> idle;                    // under lock
    std::vector<std::unique_ptr<Worker>> retired; // under lock: failed calls' workers, dropped by the keeper
    bool starting = false;                        // under lock
    int starting_pidfd = -1;                      // under lock
    std::optional<std::string> start_failure;     // under lock: the last start failed, none started since
    bool paused = false;                          // under lock: this process is about to exec
    bool stopping = false;                        // under lock
    base::UniqueFd wake;                          // an eventfd: the keeper's attention
    std::condition_variable clock_wake;           // the clock's attention: a call began while none ran
    bool watching = false;                        // under lock: the clock waits for a call's end
    // Keeps every call's deadline, apart from the keeper, whose starts take
    // far longer than a call.
    std::thread clock;
    // Every worker is started on this thread, which lives as long as the
    // host: a worker ends with the thread that started it.
    std::thread keeper;
    // The courier's loop, after the workers it talks to: its calls end
    // before the workers go.
    boost::asio::io_context courier_io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> courier_work{courier_io.get_executor()};
    std::thread courier;
    // The built-in body routes only: whether a body is needed is answered
    // here, without waiting for a worker.
    std::unique_ptr<ruletide::RouteMap> body_routes;
    std::optional<base::BeforeExec> exec_hold;  // last: it goes first
    ~State();
    void poke() const;
    // Under lock: the waiting decisions look again at the pool, which
    // changed; they keep their places.
    void wake_all();
  };
  explicit PolicyHost(std::shared_ptr<State> s) : state_(std::move(s)) {}
  static PolicyInstance start_worker(State& s, std::vector<std::string>* warnings);
  static void keeper_loop(State& s);
  static void clock_loop(State& s);
  static void prepare_exec(State& s);
  static void resume_after_exec(State& s);
  static void retire(State& s, Worker* w, std::unique_lock<std::mutex>& held);
  // Under lock: `w` is given `call`, whose deadline starts now.
  static void hand_out(State& s, Worker* w, const std::shared_ptr<Call>& call);
  // Talks to `w` for `call` on the calling coroutine's executor, then frees
  // or replaces it and leaves the outcome in the call.
  static boost::asio::awaitable<void> carry(State& s, Worker* w, std::shared_ptr<Call> call);
  // Under lock: an idle live worker, now busy with `call`, if there is one.
  static Worker* take_idle(State& s, std::unique_lock<std::mutex>& held, const std::shared_ptr<Call>& call);
  // Under lock: a free worker goes to the oldest waiting decision, carried
  // by the courier, so a newcomer never takes it ahead of one; with none
  // waiting it is idle.
  static void offer(State& s, Worker* w);
  // Runs `call` on a live worker, waiting while one is busy or coming; false
  // (and why) when no worker lives and none can be started.
  static boost::asio::awaitable<bool> run(State& s, const std::shared_ptr<Call>& call, std::string& why);
  // Under lock, after a call: an answered one frees its worker; any
  // other end (a trap, a cancelled decision, the clock's kill) leaves the
  // worker's side unknown, so it is ended and replaced. Whether the clock
  // ended it.
  static bool release(State& s, Worker* w, bool answered, std::unique_lock<std::mutex>& held);
  static boost::asio::awaitable<ferrowlight_ghproxy::PolicyVerdict> decide_request(std::shared_ptr<State> state,
                                                                                  ruletide::request req);

  std::shared_ptr<State> state_;
};

struct PolicyHost::Built {
  std::shared_ptr<PolicyHost> host;
  std::vector<std::string> warnings;
};

// The daemon's loader: reads the policy file, builds the host (from the
// component file when one is named), logs the warnings and the loaded line
// under the daemon's `log_target`.
std::shared_ptr<PolicyHost> load_github_policy(const std::filesystem::path& policy_path,
                                               const std::optional<std::filesystem::path>& module_path,
                                               std::string_view log_target, WorkerCommand worker = {});

}  // namespace ferrowlight_policyhost
