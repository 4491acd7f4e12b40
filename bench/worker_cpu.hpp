#pragma once
// The CPU time a policy host's workers have run, from the scheduler's own
// count (nanoseconds, unlike the clock ticks of /proc/PID/stat).
#include <chrono>
#include <fstream>
#include <string>

#include "policyhost/host.hpp"

inline std::chrono::nanoseconds workers_cpu(const ferrowlight_policyhost::PolicyHost& host) {
  std::chrono::nanoseconds total{0};
  for (pid_t pid : host.worker_pids()) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
    long long ns = 0;
    if (f >> ns) total += std::chrono::nanoseconds(ns);
  }
  return total;
}
