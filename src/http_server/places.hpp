// Places that are taken whole, one per holder: event streams, and the
// threads of handlers that wait on a peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "http_server/ledger.hpp"

namespace lumivista::http_server {

// Places, one per holder, each free again when its holder drops it: event
// streams (a newcomer whose address holds fewer than the most takes the
// place of the oldest stream of the address that holds the most) and the
// threads of handlers that wait on a peer (past a cap, refused; a place is
// taken when the handler is about to run).
class Places {
 public:
  enum class WhenFull { Refuse, DisplaceOldest };
  class Place;

  Places(ShareCaps caps, WhenFull when_full);
  Places(const Places&) = delete;
  Places& operator=(const Places&) = delete;

  using PlacePtr = std::shared_ptr<Place>;
  // None when the caps are reached for this address (or for all, when no
  // other address gives way).
  PlacePtr take(uint32_t address);
  // Whether take(address) would give a place now.
  bool has_room(uint32_t address) const;
  // Places taken, the machine's own among them.
  size_t taken() const;

 private:
  mutable std::mutex mutex_;
  Ledger<Place> ledger_;
  const WhenFull when_full_;
  size_t taken_ = 0;
};

class Places::Place : public Holding<Place> {
 public:
  ~Place();
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

  // Called once, on whatever thread gives the place to a newcomer, when it
  // does (at once when it did already): the holder is to let it go. It must
  // not wait, nor take or drop a place.
  void on_displaced(std::function<void()> f);

 private:
  friend class Places;
  explicit Place(Places& owner) : owner_(owner) {}
  Places& owner_;
  bool displaced_ = false;  // under the owner's lock
  std::function<void()> on_displaced_;
};

}  // namespace lumivista::http_server
