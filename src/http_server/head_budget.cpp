#include "http_server/head_budget.hpp"

#include <algorithm>

namespace lumivista::http_server {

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
    // Its oldest such head is shed (or the next, should that one's request
    // have come whole meanwhile).
    auto oldest_waiting = [](const std::list<HeadShare*>& heads) {
      auto waits = [](const HeadShare* h) { return h->seat->state.load() == Seat::Waiting; };
      auto it = std::find_if(heads.begin(), heads.end(), waits);
      return it == heads.end() ? nullptr : *it;
    };
    const HeadShare* oldest = ledger_.from_biggest(0, oldest_waiting);
    HeadShare* victim = oldest ? shed_oldest(ledger_.pieces(oldest->address)) : nullptr;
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

}  // namespace lumivista::http_server
