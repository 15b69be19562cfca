// Who may hold what of the server's shared budgets: open connections and
// the descriptors they hold, the bodies being read, the bytes of unfinished
// request heads, event streams and the threads of handlers that wait on a
// peer.
//
// Every budget is a total with a share per peer address, kept by one Ledger.
// The machine's own address (kLocalAddress: its web view, the benchmarks) is
// outside the count, but for connections, whose descriptors are real
// whoever holds them: there it counts towards the total alone, and is never
// refused while another address holds one. When a total is full, the
// address that holds the most gives up one piece for a newcomer whose
// address holds less; which piece goes is each budget's own rule (the
// oldest connection not mid-request, else its oldest at all, a reply being
// sent among them; the body furthest behind, the oldest small body for a
// login, the oldest unfinished head, the oldest stream), and the threads
// give up nothing: a request past their caps is refused.
//
// Only the accounting is here, each budget under a lock of its own; the
// loops and the phases of a connection that use it are in server.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lumivista::http_server {

// The address of the machine's own programs.
inline constexpr std::string_view kLocalAddress = "127.0.0.1";

// The address `kLocalAddress` in host byte order.
uint32_t local_address();

// A piece of a budget held for one address; the owner of the ledger derives
// its own pieces from it and keeps them alive while they are counted.
template <class Piece>
class Holding {
 public:
  uint32_t address = 0;
  // What it holds, as counted (bytes, or 1 for a place).
  uint64_t amount() const { return amount_; }
  // Whether the ledger counts it (not when it is outside the count, left or
  // given up). Read under the ledger owner's lock.
  bool counted() const { return counted_; }

 private:
  template <class>
  friend class Ledger;
  uint64_t amount_ = 0;
  bool counted_ = false;
  uint64_t order_ = 0;
  typename std::list<Piece*>::iterator at_;
};

// A budget's total and the most one address may hold of it.
struct ShareCaps {
  uint64_t total = UINT64_MAX;
  uint64_t share = UINT64_MAX;  // per address
};

// What the machine's own address counts towards.
enum class LocalRule {
  Outside,   // nothing: its pieces are not counted, no cap applies
  Unshared,  // the total, but no share
};

// The accounting of one budget: what each address holds, its pieces oldest
// first, and the total. Not locked: its owner holds a lock around it.
template <class Piece>
class Ledger {
 public:
  Ledger(ShareCaps caps, LocalRule local) : caps_(caps), local_(local_address()), local_rule_(local) {}

  const ShareCaps& caps() const { return caps_; }
  bool counts(uint32_t address) const { return address != local_ || local_rule_ != LocalRule::Outside; }
  uint64_t used() const { return used_; }
  uint64_t held(uint32_t address) const {
    auto it = accounts_.find(address);
    return it == accounts_.end() ? 0 : it->second.held;
  }
  // Room left in the address's share (all of it for one under no share).
  uint64_t share_room(uint32_t address) const {
    if (address == local_) return UINT64_MAX;
    uint64_t h = held(address);
    return h >= caps_.share ? 0 : caps_.share - h;
  }
  // Room left in the total less `kept` (a part kept for others).
  uint64_t total_room(uint64_t kept = 0) const {
    uint64_t limit = caps_.total > kept ? caps_.total - kept : 0;
    return used_ >= limit ? 0 : limit - used_;
  }

  // Counts `amount` for the piece, as the newest of its address; a piece of
  // an address outside the count stays uncounted.
  void add(Piece& p, uint64_t amount) {
    if (p.counted_) return resize(p, amount);
    if (!counts(p.address)) return;
    Account& a = accounts_[p.address];
    p.at_ = a.pieces.insert(a.pieces.end(), &p);
    p.order_ = next_order_++;
    p.counted_ = true;
    p.amount_ = amount;
    a.held += amount;
    used_ += amount;
  }
  // A counted piece's amount changes; an uncounted one is added.
  void resize(Piece& p, uint64_t amount) {
    if (!p.counted_) return add(p, amount);
    Account& a = accounts_.at(p.address);
    a.held = a.held - p.amount_ + amount;
    used_ = used_ - p.amount_ + amount;
    p.amount_ = amount;
  }
  // The piece leaves the count (a piece not counted is left alone).
  void remove(Piece& p) {
    if (!p.counted_) return;
    auto it = accounts_.find(p.address);
    it->second.pieces.erase(p.at_);
    it->second.held -= p.amount_;
    used_ -= p.amount_;
    p.amount_ = 0;
    p.counted_ = false;
    if (it->second.pieces.empty()) accounts_.erase(it);
  }

  // Calls f(address, held, pieces oldest first) for every address that
  // holds something.
  template <class F>
  void each(F&& f) const {
    for (const auto& [address, a] : accounts_) f(address, a.held, a.pieces);
  }
  // The pieces of an address, oldest first; none when it holds none.
  const std::list<Piece*>* pieces(uint32_t address) const {
    auto it = accounts_.find(address);
    return it == accounts_.end() ? nullptr : &it->second.pieces;
  }
  // The pieces of the address that holds the most, when that is more than
  // `than`; of two that hold as much, the one whose oldest piece is older.
  // Only addresses whose pieces `eligible` accepts are looked at.
  template <class Eligible>
  const std::list<Piece*>* biggest(uint64_t than, Eligible eligible) const {
    const Account* most = nullptr;
    for (const auto& [address, a] : accounts_) {
      if (a.held <= than || (most && !more(a.held, a.pieces, most->held, most->pieces))) continue;
      if (eligible(a.pieces)) most = &a;
    }
    return most ? &most->pieces : nullptr;
  }
  const std::list<Piece*>* biggest(uint64_t than) const {
    return biggest(than, [](const std::list<Piece*>&) { return true; });
  }

 private:
  // Whether an address holding `held` in `pieces` comes before one holding
  // `other` in `others` as the one that holds the most: more, or as much
  // with an older oldest piece.
  static bool more(uint64_t held, const std::list<Piece*>& pieces, uint64_t other, const std::list<Piece*>& others) {
    return held > other || (held == other && pieces.front()->order_ < others.front()->order_);
  }

  struct Account {
    uint64_t held = 0;
    std::list<Piece*> pieces;
  };
  const ShareCaps caps_;
  const uint32_t local_;
  const LocalRule local_rule_;
  std::unordered_map<uint32_t, Account> accounts_;
  uint64_t used_ = 0;
  uint64_t next_order_ = 0;
};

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

// Open connections and the descriptors they hold: a socket each, and the
// file of the reply it sends while it sends one. Connections are capped per
// address (but the machine's own) and for all, descriptors for all; the
// descriptors an address holds decide who holds the most.
//
// Every descriptor counts until it is closed: those of connections shed
// for a newcomer, and the socket a loop is about to accept, whose opening
// it takes first. The total is never passed. Connections give way at the
// total less `room_ahead`, kept for the sockets being accepted and those
// shed but not yet closed: openings stop at half of it, so a reply's file
// still finds its descriptor while the shed ones close.
//
// A newcomer past a cap makes room by shedding the oldest connection whose
// request is not complete: of its own address at the cap per address; at a
// cap for all, of the address holding the most descriptors, when that is
// more than its own holds (its oldest at all, a reply being sent, when
// every one is mid-request and no address holding as much has one that is
// not), else of its own. The machine's own is never refused while another
// address holds a connection: when it holds the most, that address gives
// way. A reply's file takes its descriptor by the same rule, as a newcomer
// of an address holding what it holds besides the file's own connection
// (so another address holding as much may give way), and is refused when
// no room can be made.
class Admission {
 public:
  Admission(uint64_t max_connections, uint64_t per_address, uint64_t max_descriptors, uint64_t room_ahead);

  // The descriptor of a socket about to be accepted; false (and noted, so
  // on_room tells when there is room again) when it would pass the total.
  bool open();
  // The socket opened is closed without a seat: refused, or none came.
  void opened_nothing();

  struct Decision {
    SeatPtr seat;  // none: refused (its opening stays until opened_nothing)
    SeatPtr shed;  // to be closed for it
  };
  // The connection whose opening was taken; a seat takes the opening over.
  Decision admit(uint32_t address, size_t loop, uint64_t connection);
  // The descriptor of the file of the seat's reply; false when the seat
  // holds none (refused, or the seat was shed meanwhile).
  struct FileRoom {
    bool held = false;
    SeatPtr shed;  // to be closed for it
  };
  FileRoom hold_file(Seat& seat);
  // The reply's file is closed.
  void drop_file(Seat& seat);
  // Its socket (and file) closed: the seat's descriptors are free.
  void leave(Seat& seat);

  // Called, under the admission's lock, when descriptors are freed after an
  // opening was refused. It must not wait, nor call back.
  void on_room(std::function<void()> f);

 private:
  // Every descriptor counted: connections, those shed and still open,
  // openings.
  uint64_t open_descriptors() const { return ledger_.used() + closing_ + openings_; }
  // The connection shed to make room for one descriptor of `address`,
  // which counts as holding `held`; none when nobody gives way.
  SeatPtr give_way_for(uint32_t address, uint64_t held);
  // A seat shed leaves the shares, its descriptors counted till it closes.
  void forget(Seat& seat);
  void freed();
  size_t connections_of(uint32_t address) const;

  const uint64_t max_connections_;
  const uint64_t per_address_;
  const uint64_t max_descriptors_;
  // Openings stop this far below the total.
  const uint64_t kept_for_files_;
  std::mutex mutex_;
  Ledger<Seat> ledger_;  // the descriptors of connections not shed
  uint64_t connections_ = 0;
  uint64_t closing_ = 0;   // descriptors of shed connections not yet closed
  uint64_t openings_ = 0;  // sockets being accepted
  bool waiting_ = false;   // an opening was refused since the last room
  std::function<void()> on_room_;
};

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

// The unfinished head of a connection.
struct HeadShare : Holding<HeadShare> {
  explicit HeadShare(SeatPtr seat) : seat(std::move(seat)) { address = this->seat->address; }
  const SeatPtr seat;
};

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
