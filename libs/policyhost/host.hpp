#pragma once
// The request policy that evaluates the daemon's Cedar policy in the policy
// component. Calls run on a pool of long-lived workers (one per core, each
// one call at a time and under the memory cap), all started when the policy
// loads. One keeper thread starts every worker, one at a time and with a
// deadline of its own far longer than a call's, replaces a worker as soon
// as it is seen dead (its pidfd fires, or its call failed), and retries a
// start that failed: the pool's size is never lowered. A call waits for any
// live worker rather than being refused while one is coming.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "ghproxy/proxy.hpp"
#include "policyhost/worker.hpp"
#include "ruletide/map.hpp"

namespace ferrowlight_ruletide {

inline constexpr std::chrono::milliseconds EPOCH_TICK{100};
inline constexpr int EPOCH_DEADLINE_TICKS = 20;
inline constexpr std::chrono::milliseconds kCallDeadline = EPOCH_TICK * EPOCH_DEADLINE_TICKS;
// A worker's start (its exec and the policy's load): a busy machine takes
// far longer for it than for a decision, and no request waits on it while
// another worker lives.
inline constexpr std::chrono::milliseconds kStartDeadline{30000};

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
                                              std::chrono::milliseconds deadline = kStartDeadline);

  bool needs_body(const std::string& host, const std::string& method, const std::string& path) override;
  boost::asio::awaitable<ferrowlight_ghproxy::PolicyVerdict> decide(const ferrowlight_ghproxy::PolicyRequest& request) override;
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
  };
  struct State {
    WorkerCommand worker;
    std::string policy;
    std::string description;
    std::chrono::nanoseconds load_time{};
    std::size_t target = 1;  // the pool's size, never lowered
    mutable std::mutex lock;
    std::condition_variable changed;              // a worker freed, started or failed to start
    std::vector<std::unique_ptr<Worker>> live;    // under lock
    std::vector<Worker*> idle;                    // under lock
    std::vector<std::unique_ptr<Worker>> retired; // under lock: failed calls' workers, dropped by the keeper
    bool starting = false;                        // under lock
    int starting_pidfd = -1;                      // under lock
    std::optional<std::string> start_failure;     // under lock: the last start failed, none started since
    bool paused = false;                          // under lock: this process is about to exec
    bool stopping = false;                        // under lock
    base::UniqueFd wake;                          // an eventfd: the keeper's attention
    // Every worker is started on this thread, which lives as long as the
    // host: a worker ends with the thread that started it.
    std::thread keeper;
    // The built-in body routes only: whether a body is needed is answered
    // here, without waiting for a worker.
    std::unique_ptr<ruletide::RouteMap> body_routes;
    std::unique_ptr<boost::asio::thread_pool> pool;
    std::optional<base::BeforeExec> exec_hold;  // last: it goes first
    ~State();
    void poke() const;
  };
  explicit PolicyHost(std::shared_ptr<State> s) : state_(std::move(s)) {}
  static PolicyInstance start_worker(State& s, std::vector<std::string>* warnings);
  static void keeper_loop(State& s);
  static void prepare_exec(State& s);
  static void resume_after_exec(State& s);
  static void retire(State& s, Worker* w, std::unique_lock<std::mutex>& held);
  // A live worker, waiting while one is busy or coming; none (and why) when
  // no worker lives and none can be started.
  Worker* acquire(std::string& why);
  void release(Worker* w);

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

}  // namespace ferrowlight_ruletide
