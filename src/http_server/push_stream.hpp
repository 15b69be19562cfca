// Replies that stay open and get a new piece whenever their source changes
// (server-sent events). The site owns a source and notifies it; the event
// loops send each open stream the source's current text, made once per
// change however many streams there are. A stream that cannot take a piece
// holds the piece it is sending and the newest one, both shared with every
// other stream, never copies; it later gets the state as it is then.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http_server/places.hpp"

namespace lumivista::http_server {

struct StreamCaps {
  size_t max_streams = 4096;
  // Per peer address; the machine's own is outside both counts.
  size_t max_per_address = 32;
};

class PushSource {
 public:
  using Text = std::shared_ptr<const std::string>;

  // `current` makes the piece that tells the state now; `idle_text` goes out
  // after `idle` without a piece.
  PushSource(std::function<std::string()> current, std::chrono::milliseconds idle, std::string idle_text,
             StreamCaps caps = {});
  PushSource(const PushSource&) = delete;
  PushSource& operator=(const PushSource&) = delete;

  // Something changed: every open stream gets the current piece. Any thread.
  void notify();
  // Counts the changes.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // The current piece and the generation it is at least as new as.
  std::pair<uint64_t, Text> current();

  // A stream's place under the caps; it is free again when the last copy
  // goes. Past the cap for all, a newcomer whose address holds fewer
  // streams than the address holding the most takes the place of that
  // address's oldest stream, whose holder hears of it (on_displaced).
  using Slot = Places::Place;
  // None when the caps are reached for this address, or for all with no
  // address holding more.
  std::shared_ptr<Slot> open(std::string_view address);
  size_t open_streams() const;

  // Called after every notify, on the notifying thread; it must not wait,
  // nor listen or unlisten. The id removes it.
  uint64_t listen(std::function<void()> on_change);
  void unlisten(uint64_t id);

  std::chrono::milliseconds idle() const { return idle_; }
  const Text& idle_text() const { return idle_text_; }

 private:
  std::function<std::string()> current_;
  std::chrono::milliseconds idle_;
  Text idle_text_;
  std::atomic<uint64_t> generation_{0};

  std::mutex text_mutex_;
  uint64_t text_generation_ = UINT64_MAX;
  Text text_;

  Places slots_;

  std::mutex listeners_mutex_;
  std::map<uint64_t, std::function<void()>> listeners_;
  uint64_t next_listener_ = 1;
};

// The body of a reply that stays open: `first`, then the source's current
// piece after every change, until the peer goes or the server stops.
struct PushBody {
  std::shared_ptr<PushSource> source;
  std::shared_ptr<PushSource::Slot> slot;
  // The generation `first` shows.
  uint64_t generation = 0;
  PushSource::Text first;
  // Whatever the stream keeps alive while it is open.
  std::shared_ptr<const void> keep;

  // A stream of `source` for a peer at `address`, none past the caps.
  static std::optional<PushBody> open(const std::shared_ptr<PushSource>& source, std::string_view address);
};

}  // namespace lumivista::http_server
