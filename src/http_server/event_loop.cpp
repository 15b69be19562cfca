/*
 * Runs rounds on one thread: wait for readiness, a wake-up or a deadline, hand events to watchers,
 * do raised notices, replay tokens asked for again, then tell the owner. Each token carries its
 * watcher's index above kMaxToken, so registration, dispatch and replay share one encoding.
 * Deadlines given through due() bound the next wait.
 */
#include "http_server/event_loop.hpp"

#include <algorithm>
#include <utility>

#include "common/log.hpp"

namespace lumivista::http_server {

using namespace std::chrono_literals;

EventLoop::EventLoop(const std::atomic<bool>& stopping, std::chrono::milliseconds tick, std::string log_target)
    : stopping_(stopping), tick_(tick), log_target_(std::move(log_target)) {}

EventLoop::Notice& EventLoop::notice(std::function<void()> work) {
  notices_.push_back(std::unique_ptr<Notice>(new Notice(*this, std::move(work))));
  return *notices_.back();
}

uint64_t EventLoop::tagged(uint64_t token, Watcher& watcher) {
  auto it = std::find(watchers_.begin(), watchers_.end(), &watcher);
  if (it == watchers_.end()) it = watchers_.insert(watchers_.end(), &watcher);
  // The second watcher's token 5 becomes (1 << 56) | 5, which dispatch() splits back into 1 and 5.
  // The first watcher's token 0 would equal kWakeToken, hence tokens from 1.
  return static_cast<uint64_t>(it - watchers_.begin()) << kWatcherShift | (token & kMaxToken);
}

Status EventLoop::watch_socket(const platform::Descriptor& socket, uint64_t token, Watcher& watcher) {
  return set_.add_connection(socket, tagged(token, watcher));
}

Status EventLoop::watch_listener(const platform::Descriptor& listener, uint64_t token, Watcher& watcher) {
  return set_.add_listener(listener, tagged(token, watcher));
}

void EventLoop::run(Owner& owner) {
  if (auto added = set_.add_waker(waker_.fd(), kWakeToken); !added) {
    log::error(log_target_, "이벤트 루프 깨우기 등록 실패: {}", added.error().to_string());
  }
  std::vector<Event> events(256);
  while (!stopping_) {
    now_ = Clock::now();
    std::chrono::milliseconds wait = platform::ReadinessSet::kForever;
    if (!again_.empty()) {
      wait = 0ms;
    } else if (next_sweep_ != kNever) {
      // Rounded up: 0.4 ms cut to 0 would spin until the deadline. One already past waits 0.
      wait = std::max(std::chrono::ceil<std::chrono::milliseconds>(next_sweep_ - now_), 0ms);
    }
    size_t n = set_.wait(events, wait);
    now_ = Clock::now();
    for (size_t i = 0; i < n && !stopping_; ++i) dispatch(events[i]);
    take_notices();
    look_again();
    owner.round_done();
    if (now_ >= next_sweep_) {
      // Never sooner than a tick from now, so that many things due close
      // together are looked at together.
      next_sweep_ = kNever;
      owner.sweep();
      if (next_sweep_ != kNever) next_sweep_ = std::max(next_sweep_, now_ + tick_);
      owner.round_done();
    }
  }
  owner.ended();
}

void EventLoop::dispatch(const Event& ev) {
  if (ev.token == kWakeToken) return waker_.clear();
  const size_t index = ev.token >> kWatcherShift;
  if (index >= watchers_.size()) return;
  Event own = ev;
  own.token &= kMaxToken;
  watchers_[index]->on_ready(own);
}

void EventLoop::take_notices() {
  for (auto& notice : notices_) {
    // Lowered before the work, so a raise during it counts again and wakes another round.
    if (notice->raised_.exchange(false)) notice->work_();
  }
}

void EventLoop::look_again() {
  std::vector<uint64_t> tokens;
  // Swapped out because a watcher may call again() during the replay; that token waits for the
  // next round.
  tokens.swap(again_);
  for (uint64_t token : tokens) {
    Event ev;
    ev.token = token;
    ev.readable = true;
    dispatch(ev);
  }
}

}  // namespace lumivista::http_server
