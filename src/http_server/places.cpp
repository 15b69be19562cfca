/*
 * Keeps two counts: the ledger's, which the caps apply to, and taken_, which covers every living
 * Place. A displaced Place leaves the ledger at once, making room for the newcomer, but stays in
 * taken_ until its holder drops it.
 */
#include "http_server/places.hpp"

#include <utility>

namespace lumivista::http_server {

Places::Places(ShareCaps caps, WhenFull when_full) : ledger_(caps, LocalRule::Outside), when_full_(when_full) {}

bool Places::has_room(uint32_t address) const {
  std::lock_guard l(mutex_);
  if (ledger_.share_room(address) == 0) return false;
  if (!ledger_.counts(address) || ledger_.total_room() > 0) return true;
  // The biggest holder must have strictly more: a newcomer's address with 2 places displaces only
  // from one with 3 or more.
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
    // Being uncounted from here on, the piece is left alone by the remove in ~Place.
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
