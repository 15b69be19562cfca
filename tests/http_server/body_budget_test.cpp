// The memory of request bodies: an address's share, the part kept for small
// bodies, which body is given up when the total is full (the one furthest
// behind, or for a login the oldest small ones), and chunked bodies counted
// as they come.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "http_server/body_budget.hpp"
#include "http_server/share_support.hpp"

namespace lumivista::http_server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::address;
using test::kLocal;

class Bodies : public ::testing::Test {
 protected:
  static constexpr uint64_t kMiB = 1u << 20;
  // 16 MiB: 6 MiB per address, 1 MiB kept for bodies of up to 64 KiB.
  BodyBudget budget{BodyBudget::for_total(16 * kMiB, 60s)};
  Clock::time_point t0 = Clock::now();

  std::shared_ptr<BodyShare> body(uint32_t from, uint64_t length, Clock::time_point since, bool chunked = false) {
    auto seat = std::make_shared<Seat>();
    seat->address = from;
    return std::make_shared<BodyShare>(seat, length, since, chunked);
  }
  // A chunked body (its length the route's cap) that got `received` bytes
  // by `at`, counted at `counted`.
  void chunked_got(BodyShare& b, uint64_t received, uint64_t counted, Clock::time_point at) {
    budget.settle(b, counted);
    b.got(received, at);
  }
  // A body of the given length taken whole now, with `received` bytes in,
  // the last of them at `progressed` (its first byte's time by default).
  std::shared_ptr<BodyShare> held(uint32_t from, uint64_t length, uint64_t received, Clock::time_point since,
                                  std::optional<Clock::time_point> progressed = std::nullopt) {
    auto b = body(from, length, since);
    EXPECT_EQ(budget.take(*b, length, since).bytes, length);
    b->received = received;
    b->progressed = progressed.value_or(since).time_since_epoch().count();
    return b;
  }
  static bool given_up(const std::shared_ptr<BodyShare>& b) { return b->seat->state.load() == Seat::Shed; }
};

TEST_F(Bodies, AnAddressHoldsItsShareAndSmallBodiesHaveTheirOwnPart) {
  // One address: 6 MiB, and one body of any size when it holds nothing.
  auto first = held(address(2), 8 * kMiB, 0, t0);
  auto second = body(address(2), 1, t0);
  EXPECT_EQ(budget.take(*second, 1, t0).bytes, 0u) << "past its share";
  budget.give_back(*first);
  std::vector<std::shared_ptr<BodyShare>> mine;
  for (int i = 0; i < 3; ++i) mine.push_back(held(address(2), 2 * kMiB, 2 * kMiB - 1, t0));
  EXPECT_EQ(budget.take(*second, 1, t0).bytes, 0u);
  // Others fill the rest but for the part kept for small bodies.
  mine.push_back(held(address(3), 6 * kMiB, 6 * kMiB - 1, t0));
  mine.push_back(held(address(4), 3 * kMiB, 3 * kMiB - 1, t0));
  EXPECT_EQ(budget.used(), 15 * kMiB);
  auto big = body(address(5), 128 * 1024, t0);
  EXPECT_EQ(budget.take(*big, 128 * 1024, t0).bytes, 0u) << "a big body waits";
  auto login = body(address(5), 200, t0);
  EXPECT_EQ(budget.take(*login, 200, t0).bytes, 200u) << "a small one does not";
  // The machine's own bodies are outside the count.
  auto local = body(kLocal, 10 * kMiB, t0);
  EXPECT_EQ(budget.take(*local, 10 * kMiB, t0).bytes, 10 * kMiB);
  EXPECT_EQ(budget.used(), 15 * kMiB + 200);
  // A body given back frees its room.
  for (auto& b : mine) budget.give_back(*b);
  budget.give_back(*login);
  EXPECT_EQ(budget.used(), 0u);
}

TEST_F(Bodies, WhenTheTotalIsFullTheBiggestHolderGivesUpTheBodyFurthestBehind) {
  int tries_again = 0;
  budget.on_room([&] { ++tries_again; });
  const auto now = t0 + 30s;  // half of every body's time is gone
  // 127.0.0.2: one on pace (3 of 4 MiB, still coming), one far behind (1
  // byte of 1 MiB), one a little behind (0.4 of 1 MiB): 6 MiB.
  auto on_pace = held(address(2), 4 * kMiB, 3 * kMiB, t0, now);
  auto far_behind = held(address(2), kMiB, 1, t0);
  auto behind = held(address(2), kMiB, 400 * 1024, t0, now);
  // 127.0.0.3: 5 MiB, far behind; 127.0.0.4: 4 MiB, on pace.
  auto other = held(address(3), 5 * kMiB, 1, t0);
  auto more = held(address(4), 4 * kMiB, 4 * kMiB - 1, t0, now);
  ASSERT_EQ(budget.used(), 15 * kMiB);

  // One body per try: the first frees only 1 MiB of the 2 the newcomer
  // needs, so the waiting bodies try again.
  auto newcomer = body(address(5), 2 * kMiB, now);
  auto grant = budget.take(*newcomer, 2 * kMiB, now);
  EXPECT_EQ(grant.bytes, 0u);
  EXPECT_EQ(grant.shed, std::vector{far_behind->seat});
  EXPECT_EQ(far_behind->seat->state.load(), Seat::Shed);
  EXPECT_EQ(tries_again, 1);
  // 127.0.0.2 and 127.0.0.3 hold 5 MiB each now: the one whose oldest body
  // is older gives up its body furthest behind, never the one on pace.
  grant = budget.take(*newcomer, 2 * kMiB, now);
  EXPECT_EQ(grant.bytes, 2 * kMiB);
  EXPECT_EQ(grant.shed, std::vector{behind->seat});
  EXPECT_EQ(on_pace->seat->state.load(), Seat::Waiting);

  // A newcomer of the address holding the most takes nothing from others,
  // nor from itself.
  auto own = body(address(3), kMiB, now);
  grant = budget.take(*own, kMiB, now);
  EXPECT_EQ(grant.bytes, 0u);
  EXPECT_TRUE(grant.shed.empty());
  // A complete body is no longer given up; one on pace never is.
  budget.finish(*other);
  auto late = body(address(6), kMiB, now);
  grant = budget.take(*late, kMiB, now);
  EXPECT_EQ(grant.bytes, 0u);
  EXPECT_TRUE(grant.shed.empty());
  EXPECT_EQ(tries_again, 1);
  for (auto* b : {&on_pace, &other, &more, &newcomer}) budget.give_back(**b);
}

TEST_F(Bodies, ABodyThatStoppedComingIsBehindWhateverItGotAndHoldersPastTheBiggestGiveWay) {
  const auto now = t0 + 10s;
  // 127.0.0.2 holds the most, all of it still coming; 127.0.0.3's bodies
  // got all but their last byte at once, one of them 3 s ago, one just now.
  auto coming = held(address(2), 6 * kMiB, 2 * kMiB, t0, now);
  auto stopped = held(address(3), 2 * kMiB, 2 * kMiB - 1, t0, now - 3s);
  auto fresh = held(address(3), 2 * kMiB, 2 * kMiB - 1, t0, now);
  auto filler = held(address(4), 5 * kMiB, 5 * kMiB, t0, now);
  ASSERT_EQ(budget.used(), 15 * kMiB);
  auto newcomer = body(address(5), kMiB, now);
  auto grant = budget.take(*newcomer, kMiB, now);
  EXPECT_EQ(grant.bytes, kMiB);
  EXPECT_EQ(grant.shed, std::vector{stopped->seat});
  EXPECT_FALSE(given_up(coming) || given_up(fresh) || given_up(filler));
  // Nothing else has stopped: the next newcomer waits.
  auto next = body(address(6), 2 * kMiB, now);
  EXPECT_EQ(budget.take(*next, 2 * kMiB, now).bytes, 0u);
  EXPECT_FALSE(given_up(coming) || given_up(fresh) || given_up(filler));
}

TEST_F(Bodies, ASmallBodyOfAnAddressHoldingNoneAlwaysFindsRoom) {
  // Big bodies on pace fill all but the small bodies' part; small ones on
  // pace fill that: 24 x 32 KiB from 127.0.0.3, 8 x 32 KiB from 127.0.0.4.
  std::vector<std::shared_ptr<BodyShare>> bodies;
  for (int a = 6; a < 11; ++a) bodies.push_back(held(address(a), 3 * kMiB, 3 * kMiB - 1, t0, t0 + 1s));
  const auto now = t0 + 1s;
  std::vector<std::shared_ptr<BodyShare>> small3, small4;
  for (int i = 0; i < 24; ++i) small3.push_back(held(address(3), 32 * 1024, 32 * 1024 - 1, t0 + 10ms * i, now));
  for (int i = 0; i < 8; ++i) small4.push_back(held(address(4), 32 * 1024, 32 * 1024 - 1, t0, now));
  ASSERT_EQ(budget.used(), 16 * kMiB);

  // A 64 KiB login from a new address: the address holding the most in
  // small bodies gives up its oldest, two of them here.
  auto login = body(address(5), 64 * 1024, now);
  auto grant = budget.take(*login, 64 * 1024, now);
  EXPECT_EQ(grant.bytes, 64 * 1024u);
  EXPECT_EQ(grant.shed, (std::vector{small3[0]->seat, small3[1]->seat}));
  for (const auto& b : bodies) EXPECT_FALSE(given_up(b)) << "a big body is never given up for it";
  // One of an address that holds a body finds no room that way.
  auto second = body(address(5), 100, now);
  EXPECT_EQ(budget.take(*second, 100, now).bytes, 0u);
  // Nor does a big one, from anywhere.
  auto big = body(address(11), 65 * 1024, now);
  EXPECT_EQ(budget.take(*big, 65 * 1024, now).bytes, 0u);
  EXPECT_EQ(std::count_if(small3.begin(), small3.end(), given_up), 2);
  EXPECT_EQ(std::count_if(small4.begin(), small4.end(), given_up), 0);
  // A small body whose handler has it is not given up.
  for (size_t i = 2; i < small3.size(); ++i) budget.finish(*small3[i]);
  budget.give_back(*login);
  auto another = body(address(12), 64 * 1024, now);
  auto third = body(address(13), 48 * 1024, now);
  EXPECT_EQ(budget.take(*another, 64 * 1024, now).bytes, 64 * 1024u) << "the room the login left";
  grant = budget.take(*third, 48 * 1024, now);
  EXPECT_EQ(grant.bytes, 48 * 1024u);
  EXPECT_EQ(grant.shed, (std::vector{small4[0]->seat, small4[1]->seat}));
}

TEST_F(Bodies, ABodyOfUnknownLengthGetsTheRoomThereIsAndIsCountedAsItComes) {
  auto big = held(address(2), 6 * kMiB, 6 * kMiB - 1, t0);
  auto chunked = body(address(3), 10 * kMiB, t0, true);
  auto room = budget.room(*chunked, t0);
  EXPECT_EQ(room.bytes, 10 * kMiB) << "nothing came of it yet: a small body, which may use the small bodies' part";
  chunked_got(*chunked, 6 * kMiB - 100, 6 * kMiB, t0);
  EXPECT_EQ(budget.room(*chunked, t0).bytes, 3 * kMiB) << "a big one now: all but the small bodies' part";
  auto another = body(address(3), 10 * kMiB, t0, true);
  EXPECT_EQ(budget.room(*another, t0).bytes, 0u) << "past its address's share";
  budget.give_back(*big);
  budget.give_back(*chunked);
  EXPECT_EQ(budget.used(), 0u);
}

TEST_F(Bodies, AChunkedBodyIsSmallWhileWhatCameOfItStaysWithin64KiB) {
  // Big bodies on pace fill all but the small bodies' part, small ones on
  // pace from 127.0.0.3 fill that.
  std::vector<std::shared_ptr<BodyShare>> big, small;
  const auto now = t0 + 1s;
  for (int a = 6; a < 11; ++a) big.push_back(held(address(a), 3 * kMiB, 3 * kMiB - 1, t0, now));
  for (int i = 0; i < 32; ++i) small.push_back(held(address(3), 32 * 1024, 32 * 1024 - 1, t0 + 10ms * i, now));
  ASSERT_EQ(budget.used(), 16 * kMiB);

  // A chunked login of a new address, its head alone in: a small newcomer,
  // room is made for a whole small body from the oldest small ones.
  auto login = body(address(4), 2 * kMiB, now, true);
  auto grant = budget.room(*login, now);
  EXPECT_GE(grant.bytes, 64 * 1024u);
  EXPECT_EQ(grant.shed, (std::vector{small[0]->seat, small[1]->seat}));
  // Its pace is not judged against the route's cap: a big newcomer does not
  // take its room while it comes.
  chunked_got(*login, 14, 32 * 1024, now);
  auto upload = body(address(12), 3 * kMiB, now);
  EXPECT_EQ(budget.take(*upload, 3 * kMiB, now).bytes, 0u);
  EXPECT_FALSE(given_up(login));

  // Past 64 KiB it is a big body: no room from the small bodies' part, and
  // no small body on pace is given up for it.
  chunked_got(*login, 64 * 1024 + 1, 64 * 1024 + 1, now);
  grant = budget.room(*login, now);
  EXPECT_EQ(grant.bytes, 0u);
  EXPECT_TRUE(grant.shed.empty());
  EXPECT_EQ(std::count_if(small.begin(), small.end(), given_up), 2);
  for (const auto& b : big) EXPECT_FALSE(given_up(b));

  // One that stopped coming is behind, as any body: a newcomer's room may
  // come from it, and a body that waits finds one behind to try again for.
  EXPECT_FALSE(budget.has_body_behind(now));
  const auto later = now + 3s;
  EXPECT_TRUE(budget.has_body_behind(later));
  budget.give_back(*login);
}

}  // namespace
}  // namespace lumivista::http_server
