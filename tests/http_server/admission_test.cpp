// Who is let in when the connections' and descriptors' caps are reached:
// which connection is shed for a newcomer or for a reply's file, the
// machine's own address never refused, and a shed connection counted until
// it is closed.
#include <gtest/gtest.h>

#include <vector>

#include "http_server/admission.hpp"
#include "http_server/share_support.hpp"

namespace lumivista::http_server {
namespace {

using test::address;
using test::kLocal;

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

}  // namespace
}  // namespace lumivista::http_server
