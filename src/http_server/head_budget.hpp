// The memory of unfinished request heads, and which head is shed when their
// total is passed.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "http_server/seat.hpp"

namespace lumivista::http_server {

// The unfinished head of a connection.
struct HeadShare : Holding<HeadShare> {
  explicit HeadShare(SeatPtr seat) : seat(std::move(seat)) { address = this->seat->address; }
  const SeatPtr seat;
};
// Its connection, as shed_oldest takes it.
inline Seat& seat_of(HeadShare& head) { return *head.seat; }

// The memory of unfinished request heads, in all. Past the total, the
// oldest unfinished head of the address that holds the most is shed (the
// machine's own is outside the count, so never); when every head of that
// address is on its way out already, of the next that holds the most.
class HeadBudget {
 public:
  explicit HeadBudget(uint64_t total);
  // The head holds `bytes` now; gives the connections shed to bring the
  // total back within the budget (this one among them when it is shed).
  std::vector<SeatPtr> hold(HeadShare& head, uint64_t bytes);
  // The head is complete, or its connection gone.
  void release(HeadShare& head);
  uint64_t used() const;

 private:
  mutable std::mutex mutex_;
  Ledger<HeadShare> ledger_;
};

}  // namespace lumivista::http_server
