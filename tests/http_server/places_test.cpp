// Places taken whole: event streams past their total take the place of the
// biggest holder's oldest, the threads of handlers that wait on a peer are
// refused past their caps, and the machine's own address is outside both.
#include <gtest/gtest.h>

#include <vector>

#include "http_server/places.hpp"
#include "http_server/share_support.hpp"

namespace lumivista::http_server {
namespace {

using test::address;
using test::kLocal;

TEST(Places, StreamsPastTheTotalTakeThePlaceOfTheOldestStreamOfTheAddressHoldingTheMost) {
  Places streams({4, 3}, Places::WhenFull::DisplaceOldest);
  std::vector<int> gone;
  auto take = [&](uint32_t from, int name) {
    auto place = streams.take(from);
    if (place) place->on_displaced([&gone, name] { gone.push_back(name); });
    return place;
  };
  auto a1 = take(address(2), 1), a2 = take(address(2), 2), b1 = take(address(3), 3), b2 = take(address(3), 4);
  ASSERT_TRUE(a1 && a2 && b1 && b2);
  EXPECT_FALSE(take(address(2), 0)) << "nobody holds more than 127.0.0.2";

  // Both hold two: the one whose oldest stream is older gives way.
  auto c1 = take(address(4), 5);
  ASSERT_TRUE(c1);
  EXPECT_EQ(gone, std::vector<int>{1});
  auto c2 = take(address(4), 6);
  ASSERT_TRUE(c2);
  EXPECT_EQ(gone, (std::vector<int>{1, 3}));
  EXPECT_FALSE(take(address(4), 0)) << "127.0.0.4 holds the most now";
  EXPECT_EQ(gone.size(), 2u);

  // The machine's own address is outside the count, however full it is.
  std::vector<Places::PlacePtr> local;
  for (int i = 0; i < 10; ++i) local.push_back(take(kLocal, 100 + i));
  for (const auto& p : local) EXPECT_TRUE(p);
  EXPECT_EQ(gone.size(), 2u);
  EXPECT_EQ(streams.taken(), 16u) << "the displaced ones go only when their holders drop them";

  // A holder that asks only after its place went is told at once.
  auto d = streams.take(address(5));
  ASSERT_TRUE(d);
  EXPECT_EQ(gone.back(), 5);
  bool told = false;
  c1->on_displaced([&] { told = true; });
  EXPECT_TRUE(told);
}

TEST(Places, ThreadsForPeersAreCappedPerAddressAndInAllButTheMachinesOwn) {
  Places waits({5, 2}, Places::WhenFull::Refuse);
  std::vector<Places::PlacePtr> held;
  for (int i = 0; i < 2; ++i) held.push_back(waits.take(address(2)));
  EXPECT_FALSE(waits.take(address(2))) << "past the address's cap";
  for (int i = 0; i < 2; ++i) held.push_back(waits.take(address(3)));
  held.push_back(waits.take(address(4)));
  for (const auto& p : held) ASSERT_TRUE(p);
  EXPECT_FALSE(waits.take(address(5))) << "past the cap for all, nobody gives way";
  EXPECT_FALSE(waits.has_room(address(5)));
  EXPECT_FALSE(waits.has_room(address(2)));
  EXPECT_TRUE(waits.has_room(kLocal));
  auto local = waits.take(kLocal);
  EXPECT_TRUE(local);
  held.erase(held.begin());
  EXPECT_TRUE(waits.take(address(5))) << "a thread that finished frees its place";
}

}  // namespace
}  // namespace lumivista::http_server
