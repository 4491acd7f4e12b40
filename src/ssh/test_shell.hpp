#pragma once
// Tests of the SSH pieces run OpenSSH's tools and bash as real peers.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/test_util.hpp"

namespace zezozuzizovu::ssh::testing {

struct Ran {
  int status;
  std::string out;  // standard output and error together
};

inline Ran sh(const std::string& cmd) {
  Ran r{0, {}};
  r.out = base::testing::run_command(cmd + " 2>&1", &r.status);
  return r;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh folder for the running test, named after it.
inline std::filesystem::path scratch_dir(const std::string& prefix) {
  auto dir = std::filesystem::temp_directory_path() /
             (prefix + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace zezozuzizovu::ssh::testing
