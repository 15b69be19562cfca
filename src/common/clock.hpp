// Injectable time: every period, wait and time-out goes through a Clock and a
// Sleeper, so tests never wait for real seconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace lumivista {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time, for time stamps and ages stored in files.
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Monotonic time, for periods and time-outs.
  virtual std::chrono::steady_clock::time_point steady() const = 0;

  static Clock& system();
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(std::chrono::milliseconds d) = 0;

  static Sleeper& real();
};

// Another clock whose wall time jumps by `offset` once its steady time has
// reached `from`, as a time sync that sets the machine's clock does; its
// steady time is the other's.
class ShiftedClock final : public Clock {
 public:
  ShiftedClock(const Clock& base, std::chrono::milliseconds offset, std::chrono::steady_clock::time_point from)
      : base_(base), offset_(offset), from_(from) {}
  std::chrono::system_clock::time_point now() const override {
    return base_.steady() < from_ ? base_.now() : base_.now() + offset_;
  }
  std::chrono::steady_clock::time_point steady() const override { return base_.steady(); }

 private:
  const Clock& base_;
  std::chrono::milliseconds offset_;
  std::chrono::steady_clock::time_point from_;
};

// A clock that moves only when told to.
class FakeClock : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start =
                         std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)))
      : wall_(start) {}
  std::chrono::system_clock::time_point now() const override {
    std::lock_guard l(m_);
    return wall_;
  }
  std::chrono::steady_clock::time_point steady() const override {
    std::lock_guard l(m_);
    return mono_;
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard l(m_);
    wall_ += d;
    mono_ += d;
  }
  void set_wall(std::chrono::system_clock::time_point t) {
    std::lock_guard l(m_);
    wall_ = t;
  }

 private:
  mutable std::mutex m_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point mono_{};
};

// Records every requested sleep and, when given a clock, advances it instead.
class FakeSleeper : public Sleeper {
 public:
  explicit FakeSleeper(FakeClock* clock = nullptr) : clock_(clock) {}
  void sleep_for(std::chrono::milliseconds d) override {
    {
      std::lock_guard l(m_);
      sleeps_.push_back(d);
    }
    if (clock_) clock_->advance(d);
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard l(m_);
    return sleeps_;
  }

 private:
  FakeClock* clock_;
  mutable std::mutex m_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// A sleeper that another thread can wake for good, so a service loop ends at
// once on a stop request instead of finishing its wait.
class StopToken : public Sleeper {
 public:
  void sleep_for(std::chrono::milliseconds d) override {
    std::unique_lock l(m_);
    cv_.wait_for(l, d, [&] { return stopped_; });
  }
  // Notified under the lock: a waiter that sees the flag may destroy the
  // token at once (a program's static one at exit), and must not do so while
  // this call still touches it.
  void stop() {
    std::lock_guard l(m_);
    stopped_ = true;
    cv_.notify_all();
  }
  bool stopped() const {
    std::lock_guard l(m_);
    return stopped_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace lumivista
