// A connection as every budget of the server sees it (its seat), and the one
// way a budget sheds the oldest of its pieces whose connection is not
// mid-request. The admission gives a connection its seat; the body and head
// budgets hold it with their pieces.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>

#include "http_server/ledger.hpp"

namespace lumivista::http_server {

// A connection as the budgets see it. Waiting: no complete request, so it
// may be shed for a newcomer. Busy: its request is being handled, answered
// or streamed. Shed: chosen to make room; its loop closes it, and it takes
// up no request any more. Its loop and the budgets (from any loop) change
// the state, so it moves only by compare-and-swap.
struct Seat : Holding<Seat>, std::enable_shared_from_this<Seat> {
  enum State : int { Waiting, Busy, Shed };

  uint64_t connection = 0;
  size_t loop = 0;
  std::atomic<int> state{Waiting};
  // The descriptors it still holds once shed for a newcomer, until it is
  // closed (under the admission's lock).
  uint64_t closing = 0;

  // Waiting to shed; false when it is busy or shed already.
  bool shed() {
    int waiting = Waiting;
    return state.compare_exchange_strong(waiting, Shed);
  }
  // The request is complete: not to be shed any more. False when it was.
  bool claim() {
    int s = Waiting;
    return state.compare_exchange_strong(s, Busy) || s == Busy;
  }
  // Between requests, or closing: it may be shed again.
  void release() {
    int busy = Busy;
    state.compare_exchange_strong(busy, Waiting);
  }
};
using SeatPtr = std::shared_ptr<Seat>;

// The connection of a piece: a seat is its own (another budget's piece
// gives its seat by an overload of its own beside it).
inline Seat& seat_of(Seat& seat) { return seat; }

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

}  // namespace lumivista::http_server
