/*
 * Checks that a session asking in a loop cannot flood the log. The test fills the session's quota,
 * has 10000 further requests refused, and counts the lines this added to a real log file. The sink
 * belongs to the whole process, so only text past a remembered file size is examined.
 */
#include "daemon/approval_table.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace zezozuzizovu {
namespace {

// The process's log, written to a file of its own (installed once).
const std::string& log_path() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/approval-table-log-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    ::close(fd);
    base::log::init(true, std::nullopt);
    base::log::add_file_sink(tmpl);
    return std::string(tmpl);
  }();
  return path;
}

std::string log_since(size_t from) {
  std::ifstream in(log_path());
  std::stringstream text;
  text << in.rdbuf();
  return text.str().substr(from);
}

TEST(PendingApprovals, TenThousandRefusedJoinsAddAFewLinesToTheLog) {
  // The call to log_path also installs the sink, so it has to come before the first request is
  // logged.
  const size_t before = std::filesystem::file_size(log_path());
  PendingApprovals approvals;
  std::vector<base::OneshotReceiver<bool>> waiting;
  for (size_t i = 0; i < max_pending_per_requester; ++i)
    waiting.push_back(approvals.register_request(3, "asker", 1, "target").second);
  std::string refusal;
  for (int i = 0; i < 10000; ++i) {
    // try_register takes a text left in `refusal` as a refusal, so it is cleared before each call.
    refusal.clear();
    ASSERT_FALSE(approvals.try_register(3, "asker", 1, "target", refusal));
  }
  EXPECT_NE(refusal.find("already has 8 join requests waiting"), std::string::npos) << refusal;
  const std::string added = log_since(before);
  EXPECT_LT(added.size(), 4096u) << added;
  std::istringstream lines(added);
  size_t asks = 0, refused = 0;
  for (std::string l; std::getline(lines, l);) {
    asks += l.find("session 3 asks to join session 1's sandbox") != std::string::npos;
    refused += l.find("refused: session 3 asked to join session 1's sandbox") != std::string::npos;
  }
  // Each admitted request logs one line, so there are 8, and the refused ones must add none of
  // this form.
  EXPECT_EQ(asks, max_pending_per_requester) << added;
  EXPECT_EQ(refused, 5u) << added;
}

}  // namespace
}  // namespace zezozuzizovu
