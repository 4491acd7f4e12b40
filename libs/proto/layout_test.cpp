// The wire layout is what the web client decodes: every struct's sizes,
// offsets and union order must stay exactly as recorded in testdata.
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string run_capnp_layout() {
  std::ostringstream cmd;
  cmd << FERROWLIGHT_CAPNP << " compile -ocapnp " << FERROWLIGHT_SOURCE_DIR << "/schema/ferrowlight.capnp";
  FILE* p = popen(cmd.str().c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  return out;
}

// Drops what is ours to choose: type ids and field ordinals.
std::string normalize(const std::string& dump) {
  static const std::regex type_id(" @0x[0-9a-f]+");
  static const std::regex ordinal(" @[0-9]+ ");
  std::istringstream in(dump);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line.starts_with("@0x") || line[0] == '$') continue;
    line = std::regex_replace(line, type_id, "");
    line = std::regex_replace(line, ordinal, " ");
    out += line + "\n";
  }
  return out;
}

TEST(Layout, GeneratedLayoutMatchesTheRecordedOne) {
  std::ifstream f(FERROWLIGHT_SOURCE_DIR "/libs/proto/testdata/layout.txt");
  ASSERT_TRUE(f) << "missing layout.txt";
  std::stringstream want;
  want << f.rdbuf();
  EXPECT_EQ(normalize(run_capnp_layout()), want.str());
}

}  // namespace
