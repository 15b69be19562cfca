#include "http_server/admission.hpp"

#include <algorithm>
#include <utility>

namespace lumivista::http_server {

Admission::Admission(uint64_t max_connections, uint64_t per_address, uint64_t max_descriptors, uint64_t room_ahead)
    : max_connections_(max_connections),
      per_address_(per_address),
      max_descriptors_(max_descriptors),
      kept_for_files_(std::min(room_ahead, max_descriptors) / 2),
      ledger_({max_descriptors - std::min(room_ahead, max_descriptors), UINT64_MAX}, LocalRule::Unshared) {}

namespace {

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
  if (ledger_.shared(address)) return nullptr;
  // The machine's own holds the most and every one of them is busy: the
  // next address gives way.
  const auto* next = ledger_.biggest(0, [this](const std::list<Seat*>& seats) {
    return ledger_.shared(seats.front()->address);
  });
  return next ? shed_oldest_of(*next) : nullptr;
}

Admission::Decision Admission::admit(uint32_t address, size_t loop, uint64_t connection) {
  std::lock_guard l(mutex_);
  SeatPtr shed;
  if (ledger_.shared(address) && connections_of(address) >= per_address_) {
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

}  // namespace lumivista::http_server
