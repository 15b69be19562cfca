// The admission of the server's connections: who is given a seat (and the
// descriptor its socket and its reply's file take), and which connection
// gives way when a cap is reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "http_server/seat.hpp"

namespace lumivista::http_server {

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

}  // namespace lumivista::http_server
