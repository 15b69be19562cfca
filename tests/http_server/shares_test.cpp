// The rules of who may hold what of the server's budgets, apart from any
// socket: per-address shares, totals, the machine's own address outside the
// count, and which connection, body, head or stream gives way when a total
// is full.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "http_server/shares.hpp"

namespace lumivista::http_server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t address(int last) { return (127u << 24) | static_cast<uint32_t>(last); }
const uint32_t kLocal = local_address();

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

// A newcomer as a loop admits it: its opening taken first, given back when
// it is refused, and a connection shed for it closed at once.
Admission::Decision admit_now(Admission& admission, uint32_t from, uint64_t connection) {
  EXPECT_TRUE(admission.open()) << "no descriptor to accept one";
  auto d = admission.admit(from, 0, connection);
  if (!d.seat) admission.opened_nothing();
  if (d.shed) admission.leave(*d.shed);
  return d;
}

TEST(Admission, APastTheCapsNewcomerShedsTheOldestConnectionNotMidRequest) {
  Admission admission(6, 3, 7, 1);
  std::vector<SeatPtr> seats;
  auto admit = [&](uint32_t from) {
    auto d = admit_now(admission, from, seats.size());
    seats.push_back(d.seat);
    return d;
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(admit(address(2)).seat);
  ASSERT_TRUE(seats[0]->claim());  // mid-request
  // Past its own cap: its oldest connection that waits goes.
  auto d = admit(address(2));
  ASSERT_TRUE(d.seat);
  EXPECT_EQ(d.shed, seats[1]);
  EXPECT_EQ(seats[1]->state.load(), Seat::Shed);
  ASSERT_TRUE(seats[2]->claim() && seats[3]->claim());
  EXPECT_FALSE(admit(address(2)).seat) << "every one of them mid-request";

  // Past the cap for all: the address holding the most makes room, even
  // from a connection mid-request; the machine's own counts towards the
  // total but has no cap of its own.
  ASSERT_TRUE(admit(kLocal).seat);
  ASSERT_TRUE(admit(kLocal).seat);
  ASSERT_TRUE(admit(address(3)).seat);
  auto full = admit(address(4));
  ASSERT_TRUE(full.seat);
  EXPECT_EQ(full.shed, seats[0]) << "127.0.0.2 holds three, the oldest of them goes";
}

TEST(Admission, AReplysFileIsADescriptorOfItsConnectionAndOnlyTheBiggestHolderGivesUpAReply) {
  // Connections are not the cap here: eight descriptors are (one more
  // kept for accepting).
  Admission admission(100, 4, 9, 1);
  std::vector<SeatPtr> seats;
  // A connection whose request is in and whose reply sends a file.
  auto reader = [&](uint32_t from) {
    auto d = admit_now(admission, from, seats.size());
    seats.push_back(d.seat);
    if (!d.seat) return d;
    EXPECT_TRUE(d.seat->claim());
    auto file = admission.hold_file(*d.seat);
    EXPECT_TRUE(file.held);
    if (file.shed) admission.leave(*file.shed);
    if (!d.shed) d.shed = file.shed;
    return d;
  };
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(reader(address(2)).shed);
  ASSERT_FALSE(reader(address(3)).shed);  // all eight held now

  // A new address holding less: the oldest reply of the biggest holder goes,
  // and its two descriptors leave room for the newcomer's file too.
  auto newcomer = reader(address(4));
  ASSERT_TRUE(newcomer.seat);
  EXPECT_EQ(newcomer.shed, seats[0]);
  EXPECT_EQ(seats[0]->state.load(), Seat::Shed);
  // 127.0.0.2 holds four now, as much as any: a newcomer of its own finds
  // nobody holding more and nothing of its own to shed.
  EXPECT_FALSE(admit_now(admission, address(2), 99).seat);
  auto own = admit_now(admission, address(3), 98);
  ASSERT_TRUE(own.seat);
  EXPECT_EQ(own.shed, seats[1]) << "127.0.0.2 held the most";
  ASSERT_TRUE(own.seat->claim());
  auto other = admit_now(admission, address(5), 97);
  ASSERT_TRUE(other.seat);
  EXPECT_FALSE(other.shed) << "the shed reply's second descriptor";
  // All eight held again, 127.0.0.3 holding the most: the file of its new
  // reply is refused, and its own reply is not given up for it.
  auto refused = admission.hold_file(*own.seat);
  EXPECT_FALSE(refused.held);
  EXPECT_FALSE(refused.shed);
  EXPECT_EQ(seats[3]->state.load(), Seat::Busy);

  // A file closed is a descriptor free again.
  admission.drop_file(*newcomer.seat);
  auto room = admit_now(admission, address(6), 96);
  ASSERT_TRUE(room.seat);
  EXPECT_FALSE(room.shed);
}

TEST(Admission, TheMachinesOwnIsNeverRefusedWhileAnotherAddressHoldsAConnection) {
  Admission admission(100, 4, 4, 1);
  auto other = admit_now(admission, address(2), 1).seat;
  ASSERT_TRUE(other && other->claim());
  std::vector<SeatPtr> local;
  for (int i = 0; i < 2; ++i) {
    local.push_back(admit_now(admission, kLocal, 10 + i).seat);
    ASSERT_TRUE(local.back() && local.back()->claim());
  }
  // It holds the most, and every one of its connections is busy.
  auto d = admit_now(admission, kLocal, 20);
  ASSERT_TRUE(d.seat);
  EXPECT_EQ(d.shed, other);
  ASSERT_TRUE(d.seat->claim());
  EXPECT_FALSE(admit_now(admission, kLocal, 21).seat) << "nobody else holds one";
}

TEST(Admission, AShedConnectionCountsUntilItIsClosedAndAcceptingStopsShortOfTheTotal) {
  // Ten descriptors; connections give way at six, and accepting stops at
  // eight, so two stay for replies' files while the shed ones close.
  Admission admission(100, 64, 10, 4);
  int rooms = 0;
  admission.on_room([&] { ++rooms; });
  std::vector<SeatPtr> a;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(admission.open());
    a.push_back(admission.admit(address(2), 0, i).seat);
    ASSERT_TRUE(a.back());
  }
  // Newcomers of other addresses shed 127.0.0.2's oldest, which hold their
  // descriptors until closed: six and one, then six and two.
  std::vector<SeatPtr> readers;
  for (int from : {3, 4}) {
    ASSERT_TRUE(admission.open());
    auto d = admission.admit(address(from), 0, 10 + from);
    ASSERT_TRUE(d.seat);
    EXPECT_EQ(d.shed, a[readers.size()]);
    readers.push_back(d.seat);
  }
  EXPECT_FALSE(admission.open()) << "eight held: no more is accepted";

  // The newcomers' files still find theirs, each shedding another: nine,
  // then ten.
  for (size_t i = 0; i < readers.size(); ++i) {
    ASSERT_TRUE(readers[i]->claim());
    auto file = admission.hold_file(*readers[i]);
    EXPECT_TRUE(file.held);
    EXPECT_EQ(file.shed, a[2 + i]);
  }
  // At the total a file is refused, though a connection could give way.
  ASSERT_TRUE(a[4]->claim());
  auto refused = admission.hold_file(*a[4]);
  EXPECT_FALSE(refused.held);
  EXPECT_FALSE(refused.shed);
  EXPECT_EQ(a[5]->state.load(), Seat::Waiting);
  EXPECT_EQ(rooms, 0);

  // Their loops close the shed ones: accepting is told there is room, and
  // may go on once it leaves the part kept for files.
  admission.leave(*a[0]);
  EXPECT_EQ(rooms, 1);
  EXPECT_FALSE(admission.open()) << "nine held";
  admission.leave(*a[1]);
  admission.leave(*a[2]);
  ASSERT_TRUE(admission.open());
  // Refused, or nobody came: the opening is given back.
  admission.opened_nothing();
  ASSERT_TRUE(admission.open());
  auto e = admission.admit(address(6), 0, 50);
  ASSERT_TRUE(e.seat);
  EXPECT_EQ(e.shed, a[5]) << "six connections' descriptors: the biggest holder's oldest waiting gives way";
}

TEST(Admission, AtATieAnAddressWithAConnectionNotMidRequestGivesWayAndAFileCountsWithoutItsOwnConnection) {
  Admission admission(100, 64, 4, 1);  // connections give way at three
  auto oldest = admit_now(admission, address(2), 1).seat, idle = admit_now(admission, address(3), 2).seat,
       reader = admit_now(admission, address(4), 3).seat;
  ASSERT_TRUE(oldest && idle && reader && oldest->claim() && reader->claim());
  // Every address holds one: the oldest connection is mid-request, so an
  // address holding as much with one that is not gives way.
  auto newcomer = admit_now(admission, address(5), 4);
  ASSERT_TRUE(newcomer.seat);
  EXPECT_EQ(newcomer.shed, idle);
  // A reply's file is measured by what its address holds besides the
  // connection: addresses holding as much give way, an idle one first.
  auto file = admission.hold_file(*reader);
  EXPECT_TRUE(file.held);
  EXPECT_EQ(file.shed, newcomer.seat);
  admission.leave(*file.shed);
  // 127.0.0.4 holds the most now: only its reply gives way.
  file = admission.hold_file(*oldest);
  EXPECT_TRUE(file.held);
  EXPECT_EQ(file.shed, reader);
}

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
