#include "base/prefault.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

namespace {

const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));

// Which pages of [p, p + n pages) are present.
std::vector<bool> resident(char* p, size_t pages) {
  std::vector<unsigned char> v(pages);
  EXPECT_EQ(::mincore(p, pages * page, v.data()), 0);
  std::vector<bool> out;
  for (unsigned char c : v) out.push_back(c & 1);
  return out;
}

struct Mapping {
  explicit Mapping(size_t pages, int prot = PROT_READ | PROT_WRITE) : pages(pages) {
    p = static_cast<char*>(::mmap(nullptr, pages * page, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  }
  ~Mapping() { ::munmap(p, pages * page); }
  char* p;
  size_t pages;
};

TEST(Prefault, PopulatesWholePagesAroundTheRangeAndNothingElse) {
  Mapping m(8);
  ASSERT_NE(m.p, MAP_FAILED);
  ASSERT_EQ(resident(m.p, 8), std::vector<bool>(8, false));
  // From inside page 2 to inside page 4: pages 2 to 4, rounded out.
  if (!base::populate_writable(m.p + 2 * page + 100, 2 * page)) GTEST_SKIP() << "the kernel cannot populate ranges";
  EXPECT_EQ(resident(m.p, 8), (std::vector<bool>{false, false, true, true, true, false, false, false}));
  // Present and writable: the page holds what is written, as ever.
  m.p[3 * page] = 'x';
  EXPECT_EQ(m.p[3 * page], 'x');
  EXPECT_EQ(m.p[3 * page + 1], 0);
}

TEST(Prefault, ARangeThatCannotBeWrittenIsRefusedAndLeftAlone) {
  Mapping ro(4, PROT_READ);
  ASSERT_NE(ro.p, MAP_FAILED);
  EXPECT_FALSE(base::populate_writable(ro.p, 4 * page));
  EXPECT_EQ(resident(ro.p, 4), std::vector<bool>(4, false));
  // A hole in the middle: the part after it is not mapped at all.
  Mapping m(4);
  ASSERT_NE(m.p, MAP_FAILED);
  ASSERT_EQ(::munmap(m.p + 2 * page, 2 * page), 0);
  m.pages = 2;
  EXPECT_FALSE(base::populate_writable(m.p, 4 * page));
}

}  // namespace
