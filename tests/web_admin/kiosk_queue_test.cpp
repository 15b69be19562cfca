// The kiosk's ticket queue: numbering, pruning, snapshots, the count of
// tickets ahead, the ticket list JSON and the changes announced to the streams.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "web_admin/kiosk_queue.hpp"

namespace lumivista::web_admin {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<KioskQueue> make_queue(const Clock* clock = &Clock::system()) {
  KioskQueueOptions options;
  options.clock = clock;
  return KioskQueue::create(options).value();
}

TEST(KioskQueue, NumbersFromOneAndSnapshotsTheNewestTwelveNewestFirst) {
  FakeClock clock;
  auto q = make_queue(&clock);
  EXPECT_TRUE(q->snapshot().empty());
  EXPECT_EQ(serialize_tickets_json(q->snapshot()), "[]");
  EXPECT_EQ(q->enqueue("cartoon", "만화", "s1"), 1u);
  EXPECT_EQ(q->enqueue("cartoon", "만화", "s1"), 2u);
  for (int i = 3; i <= 30; ++i) q->enqueue("x", "y", "z");
  auto snap = q->snapshot();
  ASSERT_EQ(snap.size(), 12u);
  EXPECT_EQ(snap.front().ticket, 30u);
  EXPECT_EQ(snap.back().ticket, 19u);
  EXPECT_EQ(snap.front().created_at, 1'700'000'000u);
  EXPECT_EQ(snap.front().status, TicketStatus::Waiting);

  clock.set_wall(std::chrono::system_clock::time_point(-10s));
  q->enqueue("x", "y", "z");
  EXPECT_EQ(q->snapshot().front().created_at, 0u);
}

TEST(KioskQueue, PrunesFinishedTicketsFirstThenTheOldest) {
  auto q = make_queue();
  for (int i = 1; i <= 100; ++i) q->enqueue("s", "n", "id");
  q->set_status(5, TicketStatus::Done);
  q->set_status(9, TicketStatus::Failed);
  q->enqueue("s", "n", "id");  // 101: ticket 5 goes, the first finished one
  EXPECT_EQ(q->count_ahead(200), 99u);  // every open one is still there
  q->enqueue("s", "n", "id");  // 102: ticket 9 goes
  q->enqueue("s", "n", "id");  // 103: nothing finished left, ticket 1 goes although it waits
  EXPECT_EQ(q->count_ahead(200), 100u);
  EXPECT_EQ(q->count_ahead(3), 1u);  // only ticket 2 of 1..2 is left
}

TEST(KioskQueue, CountsOpenTicketsAheadOnly) {
  auto q = make_queue();
  for (int i = 1; i <= 6; ++i) q->enqueue("s", "n", "id");
  q->set_status(2, TicketStatus::Processing);
  q->set_status(3, TicketStatus::Done);
  q->update_status(4, TicketStatus::Failed, "oops");
  EXPECT_EQ(q->count_ahead(1), 0u);
  EXPECT_EQ(q->count_ahead(6), 3u);   // 1, 2 and 5
  EXPECT_EQ(q->count_ahead(50), 4u);  // a number not in the list: every lower open ticket
}

TEST(KioskQueue, TicketJsonInFieldOrderLeavesUnsetKeysOut) {
  FakeClock clock;
  auto q = make_queue(&clock);
  uint32_t a = q->enqueue("cartoon", "만화", "sess-1");
  EXPECT_EQ(serialize_tickets_json(q->snapshot()),
            R"([{"ticket":1,"session_id":"sess-1","style_id":"cartoon","style_name":"만화","status":"waiting",)"
            R"("created_at":1700000000}])");
  q->set_ticket_label(a, "A-07");
  q->update_status(a, TicketStatus::Failed, "생성 실패");
  q->set_image_url(a, "https://img/1.png");
  EXPECT_EQ(serialize_tickets_json(q->snapshot()),
            R"([{"ticket":1,"ticket_label":"A-07","session_id":"sess-1","style_id":"cartoon","style_name":"만화",)"
            R"("status":"failed","created_at":1700000000,"image_url":"https://img/1.png","error":"생성 실패"}])");
  // A status without an error text clears the earlier one.
  q->set_status(a, TicketStatus::Done);
  EXPECT_EQ(q->snapshot().front().error, std::nullopt);
  // The reply form of the same list sorts its keys.
  EXPECT_EQ(tickets_json_value(q->snapshot()).dump(),
            R"([{"created_at":1700000000,"image_url":"https://img/1.png","session_id":"sess-1","status":"done",)"
            R"("style_id":"cartoon","style_name":"만화","ticket":1,"ticket_label":"A-07"}])");
}

TEST(KioskQueue, AnnouncesEveryChangeButTheImageAddressToTheStreams) {
  auto q = make_queue();
  auto& events = *q->events();
  size_t heard = 0;
  uint64_t listening = events.listen([&] { ++heard; });
  EXPECT_EQ(*events.current().second, "data: []\n\n");
  uint32_t t = q->enqueue("s", "n", "id");
  q->set_ticket_label(t, "001");
  q->set_image_url(t, "u");
  q->set_status(t, TicketStatus::Done);
  q->set_status(999, TicketStatus::Done);  // unknown ticket: nothing changes, still announced
  events.unlisten(listening);
  EXPECT_EQ(heard, 4u);
  EXPECT_EQ(events.generation(), 4u);
  EXPECT_EQ(*events.current().second, "data: " + serialize_tickets_json(q->snapshot()) + "\n\n");
  EXPECT_EQ(*events.idle_text(), ":\n\n");
}

}  // namespace
}  // namespace lumivista::web_admin
