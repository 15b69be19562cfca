// The memory of request bodies: a body's share of the budget while it is
// read and then held for its handler, and which body is given up when the
// total is short.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include "http_server/seat.hpp"

namespace lumivista::http_server {

// A body being read before its handler runs, and then held until the
// handler is done with it.
struct BodyShare : Holding<BodyShare> {
  using Clock = std::chrono::steady_clock;
  BodyShare(SeatPtr seat, uint64_t length, Clock::time_point since, bool chunked = false)
      : seat(std::move(seat)), length(length), chunked(chunked), since(since) {
    address = this->seat->address;
  }

  const SeatPtr seat;
  // Its announced length (within the route's cap), or the cap when the
  // length is not known ahead (chunks).
  const uint64_t length;
  // Its length is not known ahead: its size is what it sent so far.
  const bool chunked;
  // The first byte of its request: the deadline runs from here.
  const Clock::time_point since;
  // Bytes of it read so far, and when the last of them came; its loop
  // writes them, a newcomer's reads them.
  std::atomic<uint64_t> received{0};
  std::atomic<Clock::rep> progressed{since.time_since_epoch().count()};
  // Still being read, so it may be given up (under the budget's lock).
  bool reading = true;

  // It holds `bytes` of its body now, `at` that moment.
  void got(uint64_t bytes, Clock::time_point at) {
    if (received.exchange(bytes, std::memory_order_relaxed) != bytes) {
      progressed.store(at.time_since_epoch().count(), std::memory_order_relaxed);
    }
  }
  Clock::time_point last_progress() const {
    return Clock::time_point(Clock::duration(progressed.load(std::memory_order_relaxed)));
  }
  // Whether it is a body of up to `small_body` bytes: by its announced
  // length, or for chunks by what came of it so far (nothing, when only
  // its head has come).
  bool small(uint64_t small_body) const {
    return chunked ? received.load(std::memory_order_relaxed) <= small_body : length <= small_body;
  }
};

// The memory of request bodies, as the buffers that hold them take it. One
// address (but the machine's own) holds at most its share, except that an
// address holding nothing may always take one body; bodies up to
// `small_body` bytes may also draw on a part kept for them, so they never
// wait behind big ones.
//
// When the total is short for a newcomer, the address that holds the most
// of those holding more than the newcomer's, and having a body behind,
// gives up its body furthest behind: one that got nothing for
// `stalled_after`, or else the least received for its age; never one that
// keeps coming on pace to arrive in time. One body per try, and the bodies
// that wait try again at once while that is not yet enough.
//
// A small body of an address that holds no body always finds room, as a
// login must: the address holding the most in small bodies gives up its
// oldest small body still being read, on pace or not, and the next one
// after it, until the newcomer fits. A body over `small_body` is never
// given up for it. A chunked body is small while what came of it stays
// within `small_body`, and large from then on.
//
// A body that waits for room looks again when a counted body falls behind
// (`has_body_behind`), not only when memory comes back.
class BodyBudget {
 public:
  using Clock = std::chrono::steady_clock;
  struct Caps {
    uint64_t total = 0;
    uint64_t share = 0;
    uint64_t small_reserve = 0;
    uint64_t small_body = 0;
    // A body's whole time, from its request's first byte.
    std::chrono::milliseconds deadline{60'000};
    // A body that got nothing for this long is behind, whatever it got
    // before.
    std::chrono::milliseconds stalled_after{3'000};
  };
  // The shares of a budget of `total` bytes: 3/8 of it per address (12 MiB
  // of 32, so one address fits the largest body a route takes and leaves
  // the rest to others) and 1/16 kept for bodies of up to 64 KiB.
  static Caps for_total(uint64_t total, std::chrono::milliseconds deadline);

  explicit BodyBudget(Caps caps);

  struct Grant {
    uint64_t bytes = 0;         // counted for the body now
    std::vector<SeatPtr> shed;  // the connections whose bodies were given up for it
  };
  // All `bytes` for the body at once, or none.
  Grant take(BodyShare& body, uint64_t bytes, Clock::time_point now);
  // How much more the body may read now without being counted yet (it
  // settles what it got); another body is given up for it when there is no
  // room at all.
  Grant room(BodyShare& body, Clock::time_point now);
  // The body holds `bytes` of memory now (already taken: counted as it is).
  void settle(BodyShare& body, uint64_t bytes);
  // The body is complete: it is no longer given up for others.
  void finish(BodyShare& body);
  // The body's memory is free again.
  void give_back(BodyShare& body);
  uint64_t used() const;
  // Whether a counted body still being read is behind now (got nothing for
  // `stalled_after`, or will not arrive in time at its pace), so a body
  // that waits for room may find some by trying again.
  bool has_body_behind(Clock::time_point now) const;

  // Called when memory comes back while connections wait for it.
  void on_room(std::function<void()> f);
  std::atomic<size_t> waiting{0};

 private:
  uint64_t room_for(const BodyShare& body) const;
  // What the body's address holds but this body.
  uint64_t held_besides(const BodyShare& body) const;
  // Whether only the total (not the body's own share) is short.
  bool share_allows(const BodyShare& body, uint64_t bytes) const;
  SeatPtr give_up_for(const BodyShare& body, Clock::time_point now);
  // The body of `pieces` furthest behind, none when none is.
  BodyShare* furthest_behind(const std::list<BodyShare*>& pieces, Clock::time_point now) const;
  bool small(const BodyShare& body) const { return body.small(caps_.small_body); }
  bool small_newcomer(const BodyShare& body) const;
  void make_room_for_small(const BodyShare& body, uint64_t bytes, std::vector<SeatPtr>& shed);
  SeatPtr give_up(BodyShare& body);

  const Caps caps_;
  mutable std::mutex mutex_;
  Ledger<BodyShare> ledger_;
  std::function<void()> on_room_;
};

}  // namespace lumivista::http_server
