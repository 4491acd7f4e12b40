#pragma once
// Shared by the GitHub tests: a folder of their own and whole-file reads.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zezozuzizovu::testing {

struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& name = "github") {
    std::string t = (std::filesystem::temp_directory_path() / (name + ".XXXXXX")).string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace zezozuzizovu::testing
