/*
 * Pins the exact text an Error produces: the multi-line report with its causes, the joined single
 * line, and the chain behind both. The chain runs outermost first, so its first entry is the
 * message and the rest are the causes. Later tests build that chain through context, with_context
 * and os_error, and the last one checks that a failed invariant ends the process.
 */
#include "base/error.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ErrorReport, WithoutCausesIsOneLine) { EXPECT_EQ(Error("no state directory").report(), "Error: no state directory\n"); }

TEST(ErrorReport, SingleCauseIsIndentedByFourSpaces) {
  // Two bare literals in braces could also be read as the begin and end pointers of one string, so
  // the vector type is spelled out.
  const Error e(std::vector<std::string>{"binding /x/sock", "Permission denied (os error 13)"});
  EXPECT_EQ(e.report(),
            "Error: binding /x/sock\n"
            "\n"
            "Caused by:\n"
            "    Permission denied (os error 13)\n");
}

TEST(ErrorReport, SeveralCausesAreNumberedInAFieldOfFive) {
  const Error e({"starting the daemon", "reading state", "opening /x/key", "No such file or directory (os error 2)"});
  EXPECT_EQ(e.report(),
            "Error: starting the daemon\n"
            "\n"
            "Caused by:\n"
            "    0: reading state\n"
            "    1: opening /x/key\n"
            "    2: No such file or directory (os error 2)\n");
}

TEST(ErrorReport, MultiLineCauseContinuesUnderItsText) {
  const Error several({"outer", "first line\nsecond line", "last"});
  EXPECT_EQ(several.report(),
            "Error: outer\n"
            "\n"
            "Caused by:\n"
            "    0: first line\n"
            "       second line\n"
            "    1: last\n");
  // A lone cause gets no number, so its second line needs the plain four-space indent, not the
  // seven columns that "    0: " takes up.
  const Error single(std::vector<std::string>{"outer", "first line\nsecond line"});
  EXPECT_EQ(single.report(),
            "Error: outer\n"
            "\n"
            "Caused by:\n"
            "    first line\n"
            "    second line\n");
}

TEST(ErrorReport, IndexFieldStaysFiveWideBeyondTen) {
  std::vector<std::string> chain{"top"};
  for (int i = 0; i < 11; ++i) chain.push_back("c" + std::to_string(i));
  const std::string report = Error(chain).report();
  // The top entry takes no number, so c9 is cause 9 and c10 is cause 10: four spaces and one
  // digit, then three spaces and two.
  EXPECT_NE(report.find("\n    9: c9\n   10: c10\n"), std::string::npos) << report;
}

TEST(Error, OneLineJoinsTheChainOutermostFirst) {
  const Error e = Error("inner").context("middle").context("outer");
  EXPECT_EQ(e.one_line(), "outer: middle: inner");
  EXPECT_STREQ(e.what(), "outer: middle: inner");
  EXPECT_EQ(e.message(), "outer");
  EXPECT_EQ(e.causes(), (std::vector<std::string>{"middle", "inner"}));
}

TEST(Error, ContextOnACopyLeavesTheOriginal) {
  const Error inner("inner");
  const Error outer = inner.context("outer");
  EXPECT_EQ(inner.one_line(), "inner");
  EXPECT_EQ(outer.one_line(), "outer: inner");
}

TEST(Error, WithContextWrapsErrorsAndOtherExceptions) {
  try {
    with_context("reading config", [] { throw Error("bad line 3"); });
    // Without this, a callable that did not throw would skip the catch block and the test would
    // pass.
    FAIL() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"reading config", "bad line 3"}));
  }
  try {
    with_context("parsing", []() -> int { throw std::runtime_error("boom"); });
    FAIL() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"parsing", "boom"}));
  }
  EXPECT_EQ(with_context("adding", [] { return 2 + 3; }), 5);
}

TEST(Error, OsErrorNamesTheSystemErrorAndItsNumber) {
  const Error e = os_error("opening /nonexistent", ENOENT);
  EXPECT_EQ(e.one_line(), "opening /nonexistent: No such file or directory (os error 2)");
  EXPECT_EQ(errorf("session {} not found", 7).message(), "session 7 not found");
}

TEST(ErrorDeathTest, InvariantFailurePrintsWhyAndAborts) {
  // The statement runs in a child process whose standard error must match the text, so the abort
  // does not end the test run.
  EXPECT_DEATH(FL_INVARIANT(1 + 1 == 3, "arithmetic holds"), "arithmetic holds");
}

}  // namespace
}  // namespace base
