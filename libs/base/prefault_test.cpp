#include "base/prefault.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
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

// Kilobytes present of this executable's code, from the kernel's own count.
long code_kb() {
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool code = false;
  long kb = 0;
  while (std::getline(smaps, line)) {
    std::istringstream in(line);
    std::string first, perms, offset, dev, inode, path;
    in >> first >> perms >> offset >> dev >> inode >> path;
    if (first.find('-') != std::string::npos && !perms.empty() && perms.size() == 4) {
      code = perms == "r-xp" && path == exe;
    } else if (code && first == "Rss:") {
      kb += std::stol(perms);
    }
  }
  return kb;
}

TEST(Prefault, CodePagesAreLetGoAndFaultBackWhenRun) {
  const long before = code_kb();
  ASSERT_GT(before, 0);
  ASSERT_TRUE(base::release_code_pages());
  const long after = code_kb();
  EXPECT_LT(after, before / 2) << "before " << before << " kB";
  // The code still runs: what ran since came back from the file.
  Mapping m(1);
  ASSERT_NE(m.p, MAP_FAILED);
  EXPECT_TRUE(base::populate_writable(m.p, page));
  EXPECT_GT(code_kb(), 0);
}

}  // namespace
