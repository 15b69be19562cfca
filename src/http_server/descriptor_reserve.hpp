// How the process's descriptors are split between the web server's
// connections and the reserve they never take: a pure function of the
// descriptor limit and the number of event loops, so every split the
// server may meet is checked without lowering a limit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumivista::http_server {

// Connections one loop accepts before it turns to its other work; the room
// kept ahead of the total covers at most one such batch.
inline constexpr size_t kAcceptBatch = 64;

struct DescriptorSplit {
  // Descriptors the connections never take: the listener, each loop's
  // readiness set and waker, a reply's file between its opening and its
  // count, what a handler on the pool opens while it runs (a few at most,
  // for each of its threads) and the rest of the program. So a connection
  // is always accepted, to be admitted or refused by the rules.
  uint64_t reserve = 0;
  // What connections and their replies' files may hold: the limit less the
  // reserve.
  size_t descriptors = 0;
  // Open connections when no cap is set: as many as those descriptors, at
  // most 16,384.
  size_t connections = 0;
  // Kept below the total for the sockets being accepted and those shed but
  // not yet closed.
  size_t room_ahead = 0;
  // The half of the limit cannot hold what the server holds at rest and the
  // spare descriptors, so connections take half the limit; `least_limit` is
  // the least limit whose half can.
  bool too_low = false;
  uint64_t least_limit = 0;
};

// The reserve is 256 (half the limit under 512) and never less than what
// the server holds at rest (the listener, each loop's readiness set and
// waker, the standard streams) and the spare descriptors; connections take
// the rest. A limit whose half cannot hold that leaves connections half of
// it, as any limit under 512 does.
DescriptorSplit split_descriptors(uint64_t limit, size_t loops);

}  // namespace lumivista::http_server
