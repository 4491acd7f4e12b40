#pragma once
// The request policy that evaluates the daemon's Cedar policy in the policy
// component. Calls run on a small pool of long-lived workers (at most one per
// core, each one call at a time and under the memory cap); a call that fails
// (its deadline, a crash) makes the host start a fresh worker and load the
// policy into it again, and a worker found dead while idle is replaced before
// it is given a call.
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

// "1.5s", "850ms", "12.304µs": the largest unit with a non-zero integer part,
// the exact fraction without trailing zeros.
std::string format_duration(std::chrono::nanoseconds d);

// What the component is asked about one request, with the header rules of
// the policy interface applied.
ruletide::request component_request(const ferrowlight_ghproxy::PolicyRequest& r);

class PolicyHost final : public ferrowlight_ghproxy::RequestPolicy {
 public:
  struct Built;
  // The component built into the executable, run in `worker` processes.
  static Built builtin(std::string policy, WorkerCommand worker = {});
  // A component file: this build has no WebAssembly runtime, so it fails.
  static Built from_file(const std::filesystem::path& path, std::string policy);

  static PolicyInstance instantiate(const WorkerCommand& worker);
  static std::vector<std::string> load_policy(PolicyInstance& instance, const std::string& policy);

  bool needs_body(const std::string& host, const std::string& method, const std::string& path) override;
  boost::asio::awaitable<ferrowlight_ghproxy::PolicyVerdict> decide(const ferrowlight_ghproxy::PolicyRequest& request) override;
  ferrowlight_ghproxy::PolicyVerdict decide_blocking(const ruletide::request& req);

  const std::string& description() const { return state_->description; }
  std::chrono::nanoseconds load_time() const { return state_->load_time; }
  // The first worker's process id, for tests.
  pid_t worker_pid() const;

 private:
  struct Slot {
    std::optional<PolicyInstance> instance;
  };
  struct State {
    WorkerCommand worker;
    std::string policy;
    std::string description;
    std::chrono::nanoseconds load_time{};
    std::size_t max_workers = 1;
    mutable std::mutex lock;
    std::condition_variable slot_free;
    std::vector<std::unique_ptr<Slot>> slots;  // under lock
    std::vector<Slot*> idle;                   // under lock
    std::size_t starting = 0;                  // under lock
    // New workers are started on a thread of their own, which lives as long
    // as the host (a worker ends with the thread that started it), so that
    // a call never waits for a start while another worker may free up.
    std::condition_variable grow;
    bool stopping = false;  // under lock
    std::thread grower;
    ~State();
    // The built-in body routes only: whether a body is needed is answered
    // here, without waiting for the worker.
    std::unique_ptr<ruletide::RouteMap> body_routes;
    std::unique_ptr<boost::asio::thread_pool> pool;
  };
  explicit PolicyHost(std::shared_ptr<State> s) : state_(std::move(s)) {}
  void recover(Slot& slot, const std::string& failure);
  Slot& acquire();
  static void grow_loop(State& s);
  void release(Slot& slot);

  std::shared_ptr<State> state_;
};

struct PolicyHost::Built {
  std::shared_ptr<PolicyHost> host;
  std::vector<std::string> warnings;
};

// The daemon's loader: reads the policy file, builds the host (from the
// component file when one is named), logs the warnings and the loaded line.
std::shared_ptr<PolicyHost> load_github_policy(const std::filesystem::path& policy_path,
                                               const std::optional<std::filesystem::path>& module_path,
                                               WorkerCommand worker = {});

}  // namespace ferrowlight_ruletide
