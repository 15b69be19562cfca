// The memory of unfinished request heads: past the total the biggest
// holder's oldest unfinished head is shed, the machine's own is outside the
// count.
#include <gtest/gtest.h>

#include <memory>

#include "http_server/head_budget.hpp"
#include "http_server/share_support.hpp"

namespace lumivista::http_server {
namespace {

using test::address;
using test::kLocal;

TEST(HeadBudget, PastTheTotalTheOldestUnfinishedHeadOfTheBiggestHolderIsShed) {
  HeadBudget heads(100);
  auto head = [](uint32_t from) {
    auto seat = std::make_shared<Seat>();
    seat->address = from;
    return std::make_unique<HeadShare>(seat);
  };
  auto a1 = head(address(2)), a2 = head(address(2)), b1 = head(address(3)), local = head(kLocal);
  EXPECT_TRUE(heads.hold(*a1, 30).empty());
  EXPECT_TRUE(heads.hold(*a2, 30).empty());
  EXPECT_TRUE(heads.hold(*b1, 40).empty());
  EXPECT_TRUE(heads.hold(*local, 1000).empty()) << "the machine's own is outside the count";
  // 127.0.0.3 grows past the total: 127.0.0.2 holds 60 of the 110.
  auto shed = heads.hold(*b1, 50);
  ASSERT_EQ(shed.size(), 1u);
  EXPECT_EQ(shed[0], a1->seat);
  EXPECT_EQ(heads.used(), 80u);
  // Growing on, it is the biggest holder and sheds its own head.
  shed = heads.hold(*b1, 90);
  ASSERT_EQ(shed.size(), 1u);
  EXPECT_EQ(shed[0], b1->seat);
  EXPECT_EQ(heads.used(), 30u);
  // A complete head leaves the count.
  heads.release(*a2);
  EXPECT_EQ(heads.used(), 0u);

  // Every head of the biggest holder is on its way out already (shed for
  // another budget): the next holder's oldest goes.
  auto c1 = head(address(4)), c2 = head(address(4)), d1 = head(address(5)), d2 = head(address(5));
  EXPECT_TRUE(heads.hold(*c1, 30).empty());
  EXPECT_TRUE(heads.hold(*c2, 30).empty());
  EXPECT_TRUE(heads.hold(*d1, 20).empty());
  ASSERT_TRUE(c1->seat->shed() && c2->seat->shed());
  shed = heads.hold(*d2, 30);
  ASSERT_EQ(shed.size(), 1u);
  EXPECT_EQ(shed[0], d1->seat);
  EXPECT_LE(heads.used(), 100u);
}

}  // namespace
}  // namespace lumivista::http_server
