/*
 * Checks the helpers on tables of inputs, on temporary files and on a pseudo-terminal. Failures
 * are compared as whole error chains, so both the wording and the split into context and cause are
 * fixed here.
 */
#include "core/helpers.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "base/error.hpp"

namespace zezozuzizovu {
namespace {

TEST(ParseTtl, AcceptsANumberWithAnOptionalUnit) {
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"10m", 600}, {"2h", 7200}, {"90s", 90},   {"90", 90},
      {"1d", 86400}, {"0", 0},    {" 5m\t\n", 300}, {"\u00a05m\u3000", 300},
      {"18446744073709551615", UINT64_MAX},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(parse_ttl(text), seconds) << text;
}

TEST(ParseTtl, RefusesOtherForms) {
  const std::string form = "ttl must look like 10m, 2h or 90s";
  // A bad number gives two links, the expected form and the reason; a bad unit gives one. In "5 m"
  // the inner space belongs to the unit, hence the two spaces in the message.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {form, "cannot parse integer from empty string"}},
      {"m", {form, "cannot parse integer from empty string"}},
      {"+5m", {form, "cannot parse integer from empty string"}},
      {"5M", {"unknown ttl unit M"}},
      {"5min", {"unknown ttl unit min"}},
      {"5 m", {"unknown ttl unit  m"}},
      {"1.5h", {"unknown ttl unit .5h"}},
      {"123456789012345678901", {form, "number too large to fit in target type"}},
      // Fits in 64 bits, but its seconds do not: never wrapped to a smaller value.
      {"300000000000000d", {form, "number too large to fit in target type"}},
  };
  for (const auto& [text, chain] : cases) {
    try {
      parse_ttl(text);
      // Reached only when nothing was thrown; ADD_FAILURE records that and lets the remaining
      // cases run.
      ADD_FAILURE() << "accepted " << text;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.chain(), chain) << text;
    }
  }
}

TEST(ClientLabel, UserAndHostFromTheirPlaces) {
  char dir[] = "/tmp/label.XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string file = std::string(dir) + "/hostname";
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next line reads it.
  std::ofstream(file) << "box\n";
  EXPECT_EQ(client_label_from("alice", file), "alice@box");
  EXPECT_EQ(client_label_from(nullptr, file), "local@box");
  EXPECT_EQ(client_label_from("", file), "@box");
  EXPECT_EQ(client_label_from("alice", std::string(dir) + "/missing"), "alice");
  EXPECT_EQ(client_label_from(nullptr, std::string(dir) + "/missing"), "local");
  EXPECT_EQ(client_label_from("\xff", std::string(dir) + "/missing"), "local");
  // Opening the file again truncates it, leaving only white space and so no host.
  std::ofstream(file) << " \n";
  EXPECT_EQ(client_label_from("alice", file), "alice");
  // rmdir removes only an empty directory, so the file goes first.
  std::remove(file.c_str());
  rmdir(dir);
}

TEST(PercentEncode, KeepsUnreservedBytesOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc", "abc"},     {"a b", "a%20b"}, {"/", "%2F"},      {"~._-", "~._-"},
      {":", "%3A"},       {"", ""},         {"\u00e9", "%C3%A9"}, {"https://x/ai", "https%3A%2F%2Fx%2Fai"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode(in), out) << in;
}

TEST(TerminalSize, PresentOnlyForATerminalWithASize) {
  std::FILE* f = std::tmpfile();
  ASSERT_TRUE(f);
  // A regular file has no window size, so the ioctl fails.
  EXPECT_FALSE(terminal_size(fileno(f)));
  std::fclose(f);

  int master = -1, slave = -1;
  struct winsize ws {};
  ws.ws_col = 132;
  ws.ws_row = 43;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  EXPECT_EQ(terminal_size(slave), std::make_pair(std::uint16_t{132}, std::uint16_t{43}));
  // A single zero dimension is enough to make the size absent, even though the descriptor is still
  // a terminal.
  ws.ws_row = 0;
  ASSERT_EQ(ioctl(slave, TIOCSWINSZ, &ws), 0);
  EXPECT_FALSE(terminal_size(slave));
  close(master);
  close(slave);
}

TEST(DefaultShellCommand, IsALoginBash) {
  EXPECT_EQ(default_shell_command(), (std::vector<std::string>{"/bin/bash", "--login"}));
}

}  // namespace
}  // namespace zezozuzizovu
