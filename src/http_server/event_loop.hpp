// One event loop, the event layer apart from HTTP: the readiness of the
// descriptors it watches, each handed to whoever watches it; the waker, the
// notices and the inboxes through which other threads reach it; descriptors
// looked at again once the round's events are handled; and when something
// is due next (never while nothing is, so a loop with nothing open sleeps
// without a time-out). What it serves is its owner's:
// the loop tells the owner when a round is done, when something comes due
// and when it ends, and knows nothing of what an event means.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "platform/net.hpp"

namespace lumivista::http_server {

using Clock = std::chrono::steady_clock;
inline constexpr Clock::time_point kNever = Clock::time_point::max();

class EventLoop {
 public:
  using Event = platform::ReadinessSet::Event;

  // Told of the readiness of the descriptors it watches, by their tokens.
  class Watcher {
   public:
    virtual void on_ready(const Event& ev) = 0;

   protected:
    ~Watcher() = default;
  };

  // What the loop serves, told what the loop cannot know.
  class Owner {
   public:
    // Something said to be due has come due.
    virtual void sweep() = 0;
    // The round's events and notices (its inboxes among them) are handled.
    virtual void round_done() = 0;
    // The loop stops: what is open closes.
    virtual void ended() = 0;

   protected:
    ~Owner() = default;
  };

  // Work other threads ask for as often as they like: it is done once in
  // the loop's next round, whatever number of times it was raised.
  class Notice {
   public:
    // From any thread, also under a lock: it never waits.
    void raise() {
      if (!raised_.exchange(true)) loop_.wake();
    }

   private:
    friend class EventLoop;
    Notice(EventLoop& loop, std::function<void()> work) : loop_(loop), work_(std::move(work)) {}
    EventLoop& loop_;
    std::function<void()> work_;
    std::atomic<bool> raised_{false};
  };

  // The loop runs until `stopping` is set (and it is woken). What is due is
  // looked at no sooner than `tick` apart; its own failures are logged to
  // `log_target`.
  EventLoop(const std::atomic<bool>& stopping, std::chrono::milliseconds tick, std::string log_target);
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Serves on the calling thread until it stops, then tells the owner.
  void run(Owner& owner);

  // From any thread. The rest is for the loop's own thread (and its owner
  // before it runs).
  void wake() { waker_.wake(); }
  // A notice whose work runs on the loop; made before the loop runs, and
  // those raised in a round are done in the order they were made.
  Notice& notice(std::function<void()> work);

  // The readiness of a connected socket (both ways, edge-triggered) or of a
  // listener goes to `watcher` under `token`, which is the watcher's own
  // (from 1 to kMaxToken). The watcher travels in the token the set gives
  // back, so a descriptor costs the loop no bookkeeping: one closed leaves
  // the set by itself; one still open is unwatched.
  static constexpr uint64_t kMaxToken = (uint64_t{1} << 56) - 1;
  Status watch_socket(const platform::Descriptor& socket, uint64_t token, Watcher& watcher);
  Status watch_listener(const platform::Descriptor& listener, uint64_t token, Watcher& watcher);
  void unwatch(const platform::Descriptor& descriptor) { set_.remove(descriptor.get()); }
  // `watcher` is told `token` is readable once more, after this round's
  // events: bytes it holds already may be worth a look.
  void again(uint64_t token, Watcher& watcher) { again_.push_back(tagged(token, watcher)); }

  // The time of this round.
  Clock::time_point now() const { return now_; }
  // Something is due at `t`: the owner sweeps by then.
  void due(Clock::time_point t) { next_sweep_ = std::min(next_sweep_, t); }

 private:
  static constexpr uint64_t kWakeToken = 0;
  static constexpr int kWatcherShift = 56;

  // `token` with its watcher's place among the loop's watchers above it.
  uint64_t tagged(uint64_t token, Watcher& watcher);
  void dispatch(const Event& ev);
  void take_notices();
  void look_again();

  const std::atomic<bool>& stopping_;
  const std::chrono::milliseconds tick_;
  const std::string log_target_;
  platform::ReadinessSet set_;
  platform::Waker waker_;
  // A few (the listener's and the connections'), each once.
  std::vector<Watcher*> watchers_;
  std::vector<std::unique_ptr<Notice>> notices_;
  std::vector<uint64_t> again_;
  Clock::time_point now_ = Clock::now();
  // When the owner sweeps next: never while nothing is due.
  Clock::time_point next_sweep_ = kNever;
};

// What other threads post to a loop: each message is handed to `take` in
// the loop's next round, in the order they came, with one wake-up for all
// that come before the loop looks. Its notice is made with it.
template <class Message>
class Inbox {
 public:
  Inbox(EventLoop& loop, std::function<void(Message&)> take)
      : take_(std::move(take)), notice_(loop.notice([this] { take_all(); })) {}
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // From any thread.
  void post(Message m) {
    {
      std::lock_guard l(mutex_);
      messages_.push_back(std::move(m));
    }
    notice_.raise();
  }

 private:
  void take_all() {
    std::vector<Message> got;
    {
      std::lock_guard l(mutex_);
      got.swap(messages_);
    }
    for (auto& m : got) take_(m);
  }

  std::function<void(Message&)> take_;
  EventLoop::Notice& notice_;
  std::mutex mutex_;
  std::vector<Message> messages_;
};

}  // namespace lumivista::http_server
