// The worker with the built-in component, except that a request from the
// session "stall" never ends, "crash" aborts and "hog" allocates without
// bound; the host's tests use them to see its deadline, crash and memory
// handling against a real process.
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "policyhost/worker.hpp"
#include "ruletide/engine.hpp"

namespace {

// Global, so the allocations cannot be optimised away.
std::vector<std::unique_ptr<char[]>> kept;

class Misbehaving final : public ruletide::policy_component {
 public:
  ruletide::load_result load(std::string_view p) override { return inner_.load(p); }
  bool needs_body(std::string_view h, std::string_view m, std::string_view p) override { return inner_.needs_body(h, m, p); }
  std::string describe() override { return inner_.describe(); }
  ruletide::decision decide(const ruletide::request& req) override {
    if (req.session == "stall") {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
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
  if (argc < 2 || std::string(argv[1]) != ferrowlight_ruletide::kWorkerMode) return 2;
  return ferrowlight_ruletide::policy_worker_main(ferrowlight_ruletide::kWorkerFd, std::make_unique<Misbehaving>());
}
