// The worker with the built-in component, except that a request from the
// session "stall" never ends, "slow" takes 300 ms, "crash" aborts and "hog" allocates without
// bound, and a policy with the comment "// slow load when FILE" takes
// 1.5 s of processor time to load while FILE exists; the host's tests use them to see its deadlines,
// crash and memory handling and its starts on a busy machine against a
// real process.
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "policyhost/worker.hpp"
#include "ruletide/engine.hpp"

namespace {

bool slow_load(std::string_view policy) {
  constexpr std::string_view mark = "// slow load when ";
  auto at = policy.find(mark);
  if (at == std::string_view::npos) return false;
  std::string_view rest = policy.substr(at + mark.size());
  std::string file(rest.substr(0, rest.find('\n')));
  return ::access(file.c_str(), F_OK) == 0;
}

// Global, so the allocations cannot be optimised away.
std::vector<std::unique_ptr<char[]>> kept;

class Misbehaving final : public ruletide::policy_component {
 public:
  ruletide::load_result load(std::string_view p) override {
    if (slow_load(p)) {
      timespec t{};
      volatile unsigned long spin = 0;
      do {
        for (int i = 0; i < 100000; ++i) spin = spin + 1;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
      } while (t.tv_sec * 1000 + t.tv_nsec / 1000000 < 1500);
    }
    return inner_.load(p);
  }
  bool needs_body(std::string_view h, std::string_view m, std::string_view p) override { return inner_.needs_body(h, m, p); }
  std::string describe() override { return inner_.describe(); }
  ruletide::decision decide(const ruletide::request& req) override {
    if (req.session == "stall") {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (req.session == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (req.session == "crash") std::abort();
    if (req.session == "hog") {
      // Address space is what is capped, so untouched blocks reach it fast.
      for (;;) kept.emplace_back(new char[std::size_t{1} << 26]);
    }
    return inner_.decide(req);
  }

 private:
  ruletide::Component inner_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != ferrowlight_policyhost::worker_mode) return 2;
  return ferrowlight_policyhost::policy_worker_main(ferrowlight_policyhost::worker_fd, std::make_unique<Misbehaving>());
}
