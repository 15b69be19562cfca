// Replies that stay open and get a new piece whenever their source changes
// (server-sent events). The site owns a source and notifies it; the event
// loops send each open stream the source's current text, made once per
// change however many streams there are. A stream that cannot take a piece
// keeps only the newest one, so a slow reader costs at most one piece of
// memory and later gets the state as it is then.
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

namespace lumivista::http_server {

// The address of the machine's own programs (its web view, the
// benchmarks): no cap per address applies to it.
inline constexpr std::string_view kLocalAddress = "127.0.0.1";

struct StreamCaps {
  size_t max_streams = 4096;
  // Per peer address, but for kLocalAddress.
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
  // goes.
  class Slot {
   public:
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    friend class PushSource;
    Slot(PushSource& source, std::string address) : source_(source), address_(std::move(address)) {}
    PushSource& source_;
    std::string address_;
  };
  // None when the caps are reached for this address or for all.
  std::shared_ptr<Slot> open(std::string_view address);
  size_t open_streams() const;

  // Called after every notify, on the notifying thread; it must not wait,
  // nor listen or unlisten. The id removes it.
  uint64_t listen(std::function<void()> on_change);
  void unlisten(uint64_t id);

  std::chrono::milliseconds idle() const { return idle_; }
  const std::string& idle_text() const { return idle_text_; }

 private:
  std::function<std::string()> current_;
  std::chrono::milliseconds idle_;
  std::string idle_text_;
  StreamCaps caps_;
  std::atomic<uint64_t> generation_{0};

  std::mutex text_mutex_;
  uint64_t text_generation_ = UINT64_MAX;
  Text text_;

  mutable std::mutex slots_mutex_;
  size_t open_ = 0;
  std::map<std::string, size_t, std::less<>> per_address_;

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
  std::string first;
  // Whatever the stream keeps alive while it is open.
  std::shared_ptr<const void> keep;

  // A stream of `source` for a peer at `address`, none past the caps.
  static std::optional<PushBody> open(const std::shared_ptr<PushSource>& source, std::string_view address);
};

}  // namespace lumivista::http_server
