// The accounting every shared budget of the server is kept by: what each
// peer address holds of it, its pieces oldest first, and the total.
//
// Every budget is a total with a share per peer address, kept by one Ledger:
// open connections and the descriptors they hold (admission.hpp), the bodies
// being read (body_budget.hpp), the bytes of unfinished request heads
// (head_budget.hpp), event streams and the threads of handlers that wait on
// a peer (places.hpp). The machine's own address (kLocalAddress: its web
// view, the benchmarks) is outside the count, but for connections, whose
// descriptors are real whoever holds them: there it counts towards the
// total alone, and is never refused while another address holds one. When
// a total is full, the address that holds the most gives up one piece for a
// newcomer whose address holds less; which piece goes is each budget's own
// rule (the oldest connection not mid-request, else its oldest at all, a
// reply being sent among them; the body furthest behind, the oldest small
// body for a login, the oldest unfinished head, the oldest stream), and the
// threads give up nothing: a request past their caps is refused.
//
// Only the accounting is in these files, each budget under a lock of its
// own; the loops use them in acceptor.cpp, connection.cpp (a connection's
// phases), request_body.cpp and reply_writer.cpp.
#pragma once

#include <cstdint>
#include <list>
#include <string_view>
#include <unordered_map>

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
  // Whether a share caps the address. The machine's own is outside every
  // share, and every cap per address a budget keeps besides (this is the
  // one place that tells); it is outside the count too, but under
  // LocalRule::Unshared.
  bool shared(uint32_t address) const { return address != local_; }
  bool counts(uint32_t address) const { return shared(address) || local_rule_ != LocalRule::Outside; }
  uint64_t used() const { return used_; }
  uint64_t held(uint32_t address) const {
    auto it = accounts_.find(address);
    return it == accounts_.end() ? 0 : it->second.held;
  }
  // Room left in the address's share (all of it for one under no share).
  uint64_t share_room(uint32_t address) const {
    if (!shared(address)) return UINT64_MAX;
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
  // The piece `choose` picks of the pieces of the address that holds the
  // most, when that is more than `than`: past an address of whose pieces it
  // picks none (all on their way out, say), the next that holds the most.
  // None when no address has one to give. The body and head budgets pass
  // over a holder here. `choose` only looks: it is asked of addresses that
  // may turn out not to hold the most, and its pick is kept as it was made.
  template <class Choose>
  Piece* from_biggest(uint64_t than, Choose choose) const {
    Piece* chosen = nullptr;
    biggest(than, [&](const std::list<Piece*>& pieces) {
      Piece* p = choose(pieces);
      // The last one picked is the biggest holder's.
      if (p) chosen = p;
      return p != nullptr;
    });
    return chosen;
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

}  // namespace lumivista::http_server
