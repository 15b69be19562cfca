#include "http_server/shares.hpp"

#include <limits>

#include "platform/net.hpp"

namespace lumivista::http_server {

uint32_t local_address() {
  static const uint32_t address = platform::parse_ipv4(kLocalAddress).value_or(0);
  return address;
}

// ---- connections

Admission::Admission(uint64_t max_total, uint64_t per_address)
    : ledger_({max_total, per_address}, LocalRule::Unshared) {}

namespace {

// The oldest connection of the list that is not mid-request, now shed.
SeatPtr shed_oldest_waiting(const std::list<Seat*>* seats) {
  if (!seats) return nullptr;
  for (Seat* s : *seats) {
    if (s->shed()) return s->shared_from_this();
  }
  return nullptr;
}

}  // namespace

Admission::Decision Admission::admit(uint32_t address, size_t loop, uint64_t connection) {
  std::lock_guard l(mutex_);
  SeatPtr shed;
  if (ledger_.share_room(address) == 0) {
    shed = shed_oldest_waiting(ledger_.pieces(address));
    if (!shed) return {};
  } else if (ledger_.total_room() == 0) {
    if (const auto* most = ledger_.biggest(ledger_.held(address))) {
      shed = shed_oldest_waiting(most);
      if (!shed) {
        shed = most->front()->shared_from_this();
        shed->state = Seat::Shed;
      }
    } else {
      shed = shed_oldest_waiting(ledger_.pieces(address));
    }
    if (!shed) return {};
  }
  if (shed) ledger_.remove(*shed);
  auto seat = std::make_shared<Seat>();
  seat->address = address;
  seat->loop = loop;
  seat->connection = connection;
  ledger_.add(*seat, 1);
  return {std::move(seat), std::move(shed)};
}

void Admission::leave(Seat& seat) {
  std::lock_guard l(mutex_);
  ledger_.remove(seat);
}

// ---- bodies

BodyBudget::Caps BodyBudget::for_total(uint64_t total, std::chrono::milliseconds deadline) {
  return Caps{total, total / 8 * 3, total / 16, 64 * 1024, deadline};
}

BodyBudget::BodyBudget(Caps caps) : caps_(caps), ledger_({caps.total, caps.share}, LocalRule::Outside) {}

uint64_t BodyBudget::room_for(const BodyShare& body) const {
  // A body bigger than the whole budget may take it alone.
  if (ledger_.used() == 0) return UINT64_MAX;
  const uint64_t kept = body.length <= caps_.small_body ? 0 : caps_.small_reserve;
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

SeatPtr BodyBudget::give_up_for(const BodyShare& body, Clock::time_point now) {
  const auto* most = ledger_.biggest(ledger_.held(body.address));
  if (!most) return nullptr;
  // Its pace: the part of it received over the part of its time gone; under
  // 1 it will not arrive in time at the rate it came so far.
  const double deadline = std::chrono::duration<double>(caps_.deadline).count();
  BodyShare* slowest = nullptr;
  double slowest_pace = 1;
  for (BodyShare* b : *most) {
    if (!b->reading || b->seat->state.load() != Seat::Waiting) continue;
    const double gone = std::chrono::duration<double>(now - b->since).count() / deadline;
    if (gone <= 0) continue;
    const double got = static_cast<double>(b->received.load(std::memory_order_relaxed)) /
                       static_cast<double>(std::max<uint64_t>(b->length, 1));
    const double pace = got / gone;
    if (pace < slowest_pace) {
      slowest = b;
      slowest_pace = pace;
    }
  }
  if (!slowest || !slowest->seat->shed()) return nullptr;
  slowest->reading = false;
  ledger_.remove(*slowest);
  return slowest->seat;
}

namespace {

// A body whose connection was shed is not counted again.
bool gone(const BodyShare& body) { return !body.counted() && body.seat->state.load() == Seat::Shed; }

}  // namespace

BodyBudget::Grant BodyBudget::take(BodyShare& body, uint64_t bytes, Clock::time_point now) {
  // The machine's own bodies take no lock: they are outside the count.
  if (!ledger_.counts(body.address)) return {bytes, nullptr};
  std::lock_guard l(mutex_);
  Grant g;
  if (gone(body)) return g;
  if (room_for(body) < bytes && share_allows(body, bytes)) g.shed = give_up_for(body, now);
  if (room_for(body) < bytes) {
    // Not yet enough: the bodies that wait try again, and the next try
    // gives up the next body.
    if (g.shed && on_room_) on_room_();
    return g;
  }
  ledger_.add(body, body.amount() + bytes);
  g.bytes = bytes;
  return g;
}

BodyBudget::Grant BodyBudget::room(BodyShare& body, Clock::time_point now) {
  if (!ledger_.counts(body.address)) return {UINT64_MAX, nullptr};
  std::lock_guard l(mutex_);
  Grant g;
  if (gone(body)) return g;
  if (room_for(body) == 0 && share_allows(body, 1)) g.shed = give_up_for(body, now);
  g.bytes = room_for(body);
  if (g.bytes == 0 && g.shed && on_room_) on_room_();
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
    const auto* most = ledger_.biggest(0);
    if (!most) break;
    HeadShare* victim = nullptr;
    for (HeadShare* h : *most) {
      if (h->seat->shed()) {
        victim = h;
        break;
      }
    }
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
