#include "http_server/body_budget.hpp"

#include <algorithm>
#include <utility>

namespace lumivista::http_server {

BodyBudget::Caps BodyBudget::for_total(uint64_t total, std::chrono::milliseconds deadline) {
  Caps caps;
  caps.total = total;
  caps.share = total / 8 * 3;
  caps.small_reserve = total / 16;
  caps.small_body = 64 * 1024;
  caps.deadline = deadline;
  return caps;
}

BodyBudget::BodyBudget(Caps caps) : caps_(caps), ledger_({caps.total, caps.share}, LocalRule::Outside) {}

uint64_t BodyBudget::room_for(const BodyShare& body) const {
  // A body bigger than the whole budget may take it alone.
  if (ledger_.used() == 0) return UINT64_MAX;
  const uint64_t kept = small(body) ? 0 : caps_.small_reserve;
  uint64_t total = ledger_.total_room(kept);
  // An address that holds nothing else may take one body whatever its share.
  uint64_t share = held_besides(body) == 0 ? UINT64_MAX : ledger_.share_room(body.address);
  return std::min(total, share);
}

uint64_t BodyBudget::held_besides(const BodyShare& body) const {
  return ledger_.held(body.address) - (body.counted() ? body.amount() : 0);
}

bool BodyBudget::share_allows(const BodyShare& body, uint64_t bytes) const {
  return held_besides(body) == 0 || ledger_.share_room(body.address) >= bytes;
}

SeatPtr BodyBudget::give_up(BodyShare& body) {
  if (!body.seat->shed()) return nullptr;
  body.reading = false;
  ledger_.remove(body);
  return body.seat;
}

BodyShare* BodyBudget::furthest_behind(const std::list<BodyShare*>& pieces, Clock::time_point now) const {
  // Its pace: the part of it received over the part of its time gone; under
  // 1 it will not arrive in time at the rate it came so far. One that got
  // nothing for a while is behind whatever it got before, and before any
  // that still comes.
  const double deadline = std::chrono::duration<double>(caps_.deadline).count();
  BodyShare* slowest = nullptr;
  std::pair<bool, double> slowest_key{true, 1};
  for (BodyShare* b : pieces) {
    if (!b->reading || b->seat->state.load() != Seat::Waiting) continue;
    const double gone = std::chrono::duration<double>(now - b->since).count() / deadline;
    if (gone <= 0) continue;
    // A small body of chunks has come whole as far as anyone knows.
    const double got = b->chunked && small(*b) ? 1.0
                                               : static_cast<double>(b->received.load(std::memory_order_relaxed)) /
                                                     static_cast<double>(std::max<uint64_t>(b->length, 1));
    const bool stalled = now - b->last_progress() >= caps_.stalled_after;
    const std::pair<bool, double> key{!stalled, got / gone};
    if (key < slowest_key) {
      slowest = b;
      slowest_key = key;
    }
  }
  return slowest;
}

SeatPtr BodyBudget::give_up_for(const BodyShare& body, Clock::time_point now) {
  // Of the addresses holding more than the newcomer's, the one that holds
  // the most and has a body behind: past the biggest holder when its bodies
  // all come on pace.
  // The body is kept as it is found: other loops move bodies on meanwhile,
  // so a second look might find none.
  BodyShare* victim = ledger_.from_biggest(
      ledger_.held(body.address), [&](const std::list<BodyShare*>& pieces) { return furthest_behind(pieces, now); });
  return victim ? give_up(*victim) : nullptr;
}

bool BodyBudget::small_newcomer(const BodyShare& body) const { return small(body) && held_besides(body) == 0; }

void BodyBudget::make_room_for_small(const BodyShare& body, uint64_t bytes, std::vector<SeatPtr>& shed) {
  // What each other address holds in small bodies, and those of them it may
  // give up, oldest first.
  struct Holder {
    uint64_t small = 0;
    std::vector<BodyShare*> bodies;
    size_t next = 0;
  };
  std::vector<Holder> holders;
  ledger_.each([&](uint32_t address, uint64_t, const std::list<BodyShare*>& pieces) {
    if (address == body.address) return;
    Holder h;
    for (BodyShare* b : pieces) {
      if (!small(*b)) continue;
      h.small += b->amount();
      if (b->reading && b->seat->state.load() == Seat::Waiting) h.bodies.push_back(b);
    }
    if (!h.bodies.empty()) holders.push_back(std::move(h));
  });
  auto less = [](const Holder* a, const Holder* b) {
    return a->small < b->small || (a->small == b->small && a->bodies[a->next]->since > b->bodies[b->next]->since);
  };
  std::vector<Holder*> heap;
  for (auto& h : holders) heap.push_back(&h);
  std::make_heap(heap.begin(), heap.end(), less);
  while (!heap.empty() && room_for(body) < bytes) {
    std::pop_heap(heap.begin(), heap.end(), less);
    Holder* h = heap.back();
    BodyShare* b = h->bodies[h->next++];
    const uint64_t amount = b->amount();
    if (SeatPtr seat = give_up(*b)) {
      h->small -= std::min(h->small, amount);
      shed.push_back(std::move(seat));
    }
    if (h->next < h->bodies.size()) {
      std::push_heap(heap.begin(), heap.end(), less);
    } else {
      heap.pop_back();
    }
  }
}

namespace {

// A body whose connection was shed is not counted again.
bool gone(const BodyShare& body) { return !body.counted() && body.seat->state.load() == Seat::Shed; }

}  // namespace

BodyBudget::Grant BodyBudget::take(BodyShare& body, uint64_t bytes, Clock::time_point now) {
  // The machine's own bodies take no lock: they are outside the count.
  if (!ledger_.counts(body.address)) return {bytes, {}};
  std::lock_guard l(mutex_);
  Grant g;
  if (gone(body)) return g;
  if (room_for(body) < bytes && small_newcomer(body)) make_room_for_small(body, bytes, g.shed);
  if (room_for(body) < bytes && g.shed.empty() && share_allows(body, bytes)) {
    if (SeatPtr seat = give_up_for(body, now)) g.shed.push_back(std::move(seat));
  }
  if (room_for(body) < bytes) {
    // Not yet enough: the bodies that wait try again, and the next try
    // gives up the next body.
    if (!g.shed.empty() && on_room_) on_room_();
    return g;
  }
  ledger_.add(body, body.amount() + bytes);
  g.bytes = bytes;
  return g;
}

BodyBudget::Grant BodyBudget::room(BodyShare& body, Clock::time_point now) {
  if (!ledger_.counts(body.address)) return {UINT64_MAX, {}};
  std::lock_guard l(mutex_);
  Grant g;
  if (gone(body)) return g;
  // A small newcomer's room: enough for the rest of a small body.
  const uint64_t received = body.received.load(std::memory_order_relaxed);
  const uint64_t rest = received < caps_.small_body ? caps_.small_body - received : 1;
  if (small_newcomer(body) && room_for(body) < rest) make_room_for_small(body, rest, g.shed);
  if (room_for(body) == 0 && g.shed.empty() && share_allows(body, 1)) {
    if (SeatPtr seat = give_up_for(body, now)) g.shed.push_back(std::move(seat));
  }
  g.bytes = room_for(body);
  if (g.bytes == 0 && !g.shed.empty() && on_room_) on_room_();
  return g;
}

void BodyBudget::settle(BodyShare& body, uint64_t bytes) {
  if (!ledger_.counts(body.address)) return;
  std::lock_guard l(mutex_);
  if (!gone(body)) ledger_.add(body, bytes);
}

void BodyBudget::finish(BodyShare& body) {
  if (!ledger_.counts(body.address)) return;
  std::lock_guard l(mutex_);
  body.reading = false;
}

void BodyBudget::give_back(BodyShare& body) {
  if (!ledger_.counts(body.address)) return;
  std::lock_guard l(mutex_);
  body.reading = false;
  if (!body.counted()) return;
  ledger_.remove(body);
  if (waiting.load() > 0 && on_room_) on_room_();
}

uint64_t BodyBudget::used() const {
  std::lock_guard l(mutex_);
  return ledger_.used();
}

bool BodyBudget::has_body_behind(Clock::time_point now) const {
  std::lock_guard l(mutex_);
  bool behind = false;
  ledger_.each([&](uint32_t, uint64_t, const std::list<BodyShare*>& pieces) {
    behind = behind || furthest_behind(pieces, now) != nullptr;
  });
  return behind;
}

void BodyBudget::on_room(std::function<void()> f) {
  std::lock_guard l(mutex_);
  on_room_ = std::move(f);
}

}  // namespace lumivista::http_server
