// The resource table's capacity: what passes it is refused and dropped, and closing makes room.
#include "shell/resource_table.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Counts the resources alive, so that a refused one is seen to be dropped.
struct Counted final : shell::Resource {
  explicit Counted(int& alive) : alive(alive) { ++alive; }
  ~Counted() override { --alive; }
  int& alive;
};

TEST(ResourceTable, HoldsNoMoreThanItsCapacity) {
  int alive = 0;
  shell::ResourceTable table(3);
  auto first = table.try_add(std::make_shared<Counted>(alive));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(table.try_add(std::make_shared<Counted>(alive)).value_or(0), 2);
  EXPECT_EQ(table.try_add(std::make_shared<Counted>(alive)).value_or(0), 3);
  auto refused = table.try_add(std::make_shared<Counted>(alive));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "too many resources: the page holds 3, at most 3; close some first");
  EXPECT_EQ(alive, 3);
  EXPECT_EQ(table.size(), 3u);

  ASSERT_TRUE(table.close(2));
  EXPECT_EQ(alive, 2);
  EXPECT_EQ(table.try_add(std::make_shared<Counted>(alive)).value_or(0), 4);  // ids are never given twice
  EXPECT_FALSE(table.close(2));
}

}  // namespace
