/*
 * Tears down the control-mode test rig, starts its 80x24 sessions and reads the process's resident
 * memory.
 */
#include "cc/test_util.hpp"

#include <cstdio>

#include "proto/session_info.hpp"

namespace zezozuzizovu::testing {

CcRig::~CcRig() {
  // Closing the test's end first gives the served connection its end of stream, so the waits below
  // can finish before the io threads stop.
  client_.reset();
  if (done_.valid()) done_.wait_for(5s);
  for (auto& f : others_) f.wait_for(5s);
  for (const auto& s : ctx_->registry->list_session_infos()) ctx_->registry->kill_session(s.id);
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

uint64_t rss_bytes() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  uint64_t kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %lu kB", &kib) == 1) break;
  std::fclose(f);
  return kib * 1024;
}

uint64_t CcRig::new_session(std::vector<std::string> argv) {
  return registry().create_session(argv, 80, 24, std::nullopt, {}).id;
}

}  // namespace zezozuzizovu::testing
