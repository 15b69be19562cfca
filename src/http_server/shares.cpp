#include "http_server/shares.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/net.hpp"

namespace lumivista::http_server {

uint32_t local_address() {
  static const uint32_t address = platform::parse_ipv4(kLocalAddress).value_or(0);
  return address;
}

// ---- connections

Admission::Admission(uint64_t max_connections, uint64_t per_address, uint64_t max_descriptors, uint64_t room_ahead)
    : max_connections_(max_connections),
      per_address_(per_address),
      max_descriptors_(max_descriptors),
      kept_for_files_(std::min(room_ahead, max_descriptors) / 2),
      ledger_({max_descriptors - std::min(room_ahead, max_descriptors), UINT64_MAX}, LocalRule::Unshared) {}

namespace {

Seat& seat_of(Seat& seat) { return seat; }
Seat& seat_of(HeadShare& head) { return *head.seat; }

// The oldest piece of the list whose connection is not mid-request, its
// connection now shed.
template <class Piece>
Piece* shed_oldest(const std::list<Piece*>* pieces) {
  if (!pieces) return nullptr;
  for (Piece* p : *pieces) {
    if (seat_of(*p).shed()) return p;
  }
  return nullptr;
}

SeatPtr shed_oldest_waiting(const std::list<Seat*>* seats) {
  Seat* s = shed_oldest(seats);
  return s ? s->shared_from_this() : nullptr;
}

// The oldest connection of the list not mid-request, else its oldest at all
// (a reply being sent, say), now shed.
SeatPtr shed_oldest_of(const std::list<Seat*>& seats) {
  if (SeatPtr waiting = shed_oldest_waiting(&seats)) return waiting;
  SeatPtr oldest = seats.front()->shared_from_this();
  oldest->state = Seat::Shed;
  return oldest;
}

}  // namespace

size_t Admission::connections_of(uint32_t address) const {
  const auto* seats = ledger_.pieces(address);
  return seats ? seats->size() : 0;
}

void Admission::forget(Seat& seat) {
  if (!seat.counted()) return;
  seat.closing = seat.amount();
  closing_ += seat.closing;
  ledger_.remove(seat);
  --connections_;
}

void Admission::freed() {
  if (waiting_ && on_room_) on_room_();
  waiting_ = false;
}

bool Admission::open() {
  std::lock_guard l(mutex_);
  if (open_descriptors() + kept_for_files_ >= max_descriptors_) {
    waiting_ = true;
    return false;
  }
  ++openings_;
  return true;
}

void Admission::opened_nothing() {
  std::lock_guard l(mutex_);
  if (openings_ > 0) --openings_;
  freed();
}

SeatPtr Admission::give_way_for(uint32_t address, uint64_t held) {
  auto other = [address](const std::list<Seat*>& seats) { return seats.front()->address != address; };
  if (const auto* most = ledger_.biggest(held, other)) {
    // Of the addresses that hold as much as the most, one with a connection
    // not mid-request gives way before one whose every connection is.
    auto waits = [](const Seat* s) { return s->state.load() == Seat::Waiting; };
    if (std::none_of(most->begin(), most->end(), waits)) {
      auto idle = [&](const std::list<Seat*>& seats) {
        return other(seats) && std::any_of(seats.begin(), seats.end(), waits);
      };
      if (const auto* as_much = ledger_.biggest(ledger_.held(most->front()->address) - 1, idle)) most = as_much;
    }
    return shed_oldest_of(*most);
  }
  if (SeatPtr own = shed_oldest_waiting(ledger_.pieces(address))) return own;
  if (address != local_address()) return nullptr;
  // The machine's own holds the most and every one of them is busy: the
  // next address gives way.
  const auto* next = ledger_.biggest(0, [](const std::list<Seat*>& seats) {
    return seats.front()->address != local_address();
  });
  return next ? shed_oldest_of(*next) : nullptr;
}

Admission::Decision Admission::admit(uint32_t address, size_t loop, uint64_t connection) {
  std::lock_guard l(mutex_);
  SeatPtr shed;
  if (address != local_address() && connections_of(address) >= per_address_) {
    shed = shed_oldest_waiting(ledger_.pieces(address));
    if (!shed) return {};
  } else if (connections_ >= max_connections_ || ledger_.total_room() == 0) {
    shed = give_way_for(address, ledger_.held(address));
    if (!shed) return {};
  }
  if (shed) forget(*shed);
  auto seat = std::make_shared<Seat>();
  seat->address = address;
  seat->loop = loop;
  seat->connection = connection;
  // Its descriptor was counted when it was opened.
  if (openings_ > 0) --openings_;
  ledger_.add(*seat, 1);
  ++connections_;
  return {std::move(seat), std::move(shed)};
}

Admission::FileRoom Admission::hold_file(Seat& seat) {
  std::lock_guard l(mutex_);
  if (!seat.counted()) return {};
  if (seat.amount() > 1) return {true, nullptr};
  // Those shed for others still hold theirs: no descriptor to be had now.
  if (open_descriptors() >= max_descriptors_) return {};
  SeatPtr shed;
  if (ledger_.total_room() == 0) {
    // Its connection was let in already: the file is measured by what its
    // address holds besides it.
    shed = give_way_for(seat.address, ledger_.held(seat.address) - 1);
    if (!shed) return {};
    forget(*shed);
  }
  ledger_.resize(seat, 2);
  return {true, std::move(shed)};
}

void Admission::drop_file(Seat& seat) {
  std::lock_guard l(mutex_);
  if (seat.counted() && seat.amount() > 1) {
    ledger_.resize(seat, 1);
    freed();
  }
}

void Admission::leave(Seat& seat) {
  std::lock_guard l(mutex_);
  if (seat.counted()) {
    ledger_.remove(seat);
    --connections_;
  } else {
    closing_ -= std::min(closing_, seat.closing);
    seat.closing = 0;
  }
  freed();
}

void Admission::on_room(std::function<void()> f) {
  std::lock_guard l(mutex_);
  on_room_ = std::move(f);
}

// ---- bodies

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
  BodyShare* victim = nullptr;
  auto has_one_behind = [&](const std::list<BodyShare*>& pieces) {
    BodyShare* b = furthest_behind(pieces, now);
    if (b) victim = b;  // the last one accepted is the biggest holder's
    return b != nullptr;
  };
  ledger_.biggest(ledger_.held(body.address), has_one_behind);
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

// ---- unfinished heads

HeadBudget::HeadBudget(uint64_t total) : ledger_({total, UINT64_MAX}, LocalRule::Outside) {}

std::vector<SeatPtr> HeadBudget::hold(HeadShare& head, uint64_t bytes) {
  std::lock_guard l(mutex_);
  std::vector<SeatPtr> shed;
  // A connection shed by another budget is on its way out: not counted again.
  if (head.seat->state.load() == Seat::Shed) {
    ledger_.remove(head);
    shed.push_back(head.seat);
    return shed;
  }
  ledger_.add(head, bytes);
  while (ledger_.used() > ledger_.caps().total) {
    // Heads shed for another budget are on their way out already: past a
    // biggest holder whose heads all are, the next with one that is not.
    auto one_waits = [](const std::list<HeadShare*>& heads) {
      auto waits = [](const HeadShare* h) { return h->seat->state.load() == Seat::Waiting; };
      return std::any_of(heads.begin(), heads.end(), waits);
    };
    HeadShare* victim = shed_oldest(ledger_.biggest(0, one_waits));
    if (!victim) break;
    ledger_.remove(*victim);
    shed.push_back(victim->seat);
  }
  return shed;
}

void HeadBudget::release(HeadShare& head) {
  std::lock_guard l(mutex_);
  ledger_.remove(head);
}

uint64_t HeadBudget::used() const {
  std::lock_guard l(mutex_);
  return ledger_.used();
}

// ---- places

Places::Places(ShareCaps caps, WhenFull when_full) : ledger_(caps, LocalRule::Outside), when_full_(when_full) {}

bool Places::has_room(uint32_t address) const {
  std::lock_guard l(mutex_);
  if (ledger_.share_room(address) == 0) return false;
  if (!ledger_.counts(address) || ledger_.total_room() > 0) return true;
  return when_full_ == WhenFull::DisplaceOldest && ledger_.biggest(ledger_.held(address));
}

Places::PlacePtr Places::take(uint32_t address) {
  std::lock_guard l(mutex_);
  if (ledger_.share_room(address) == 0) return nullptr;
  if (ledger_.counts(address) && ledger_.total_room() == 0) {
    if (when_full_ == WhenFull::Refuse) return nullptr;
    const auto* most = ledger_.biggest(ledger_.held(address));
    if (!most) return nullptr;
    Place* oldest = most->front();
    ledger_.remove(*oldest);
    oldest->displaced_ = true;
    if (oldest->on_displaced_) std::exchange(oldest->on_displaced_, nullptr)();
  }
  PlacePtr place(new Place(*this));
  place->address = address;
  ledger_.add(*place, 1);
  ++taken_;
  return place;
}

size_t Places::taken() const {
  std::lock_guard l(mutex_);
  return taken_;
}

Places::Place::~Place() {
  std::lock_guard l(owner_.mutex_);
  owner_.ledger_.remove(*this);
  --owner_.taken_;
}

void Places::Place::on_displaced(std::function<void()> f) {
  std::unique_lock l(owner_.mutex_);
  if (!displaced_) {
    on_displaced_ = std::move(f);
    return;
  }
  l.unlock();
  if (f) f();
}

}  // namespace lumivista::http_server
