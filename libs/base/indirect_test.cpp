/*
 * Checks that Indirect behaves like the value it holds: copies are independent, equality looks at
 * contents, and a moved-from holder can still be copied, compared and reassigned.
 */
#include "base/indirect.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Record {
  std::string name;
  std::vector<int> values;
  bool operator==(const Record&) const = default;
};

TEST(Indirect, CopiesAreDeepAndComparisonComparesTheValues) {
  base::Indirect<Record> a(Record{"a", {1, 2}});
  base::Indirect<Record> b = a;
  EXPECT_EQ(a, b);
  // Equal contents at different addresses show that the copy has its own heap object.
  EXPECT_NE(&*a, &*b);
  b->values.push_back(3);
  EXPECT_EQ(a->values, (std::vector<int>{1, 2}));
  EXPECT_FALSE(a == b);

  a = b;
  EXPECT_EQ(a->values, (std::vector<int>{1, 2, 3}));
  a = a;  // a self-assignment keeps the value
  EXPECT_EQ(a->name, "a");

  // A default one holds a default value, not nothing.
  base::Indirect<Record> empty;
  EXPECT_EQ(*empty, Record{});
}

TEST(Indirect, AMovedFromOneMayBeCopiedComparedAndAssignedAgain) {
  base::Indirect<Record> a(Record{"a", {}});
  base::Indirect<Record> moved = std::move(a);
  EXPECT_EQ(moved->name, "a");
  base::Indirect<Record> copy = a;  // empty too
  // Two empty holders are equal; an empty and a filled one are not, and neither comparison
  // dereferences the null pointer.
  EXPECT_TRUE(copy == a);
  EXPECT_FALSE(a == moved);
  a = moved;
  EXPECT_EQ(a, moved);
}

}  // namespace
