/*
 * Pool threads take tasks from one locked queue until stop() ends them. queued_ mirrors the
 * queue's length so that a spinning thread can watch it without the mutex, and spinning_ tells
 * submit() how many threads need no wake-up. A held body is read through a cursor and returns its
 * memory and share when destroyed.
 */
#include "http_server/handler_pool.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include "common/log.hpp"

namespace lumivista::http_server {

Reply call_handler(const std::function<Reply(Request&)>& handler, Request& request, const std::string& log_target) {
  try {
    return handler(request);
  } catch (const std::exception& e) {
    log::error(log_target, "요청 처리 중 예외: {}", e.what());
  } catch (...) {
    log::error(log_target, "요청 처리 중 예외: unknown");
  }
  return Reply::empty(500);
}

HeldBody::~HeldBody() {
  freed_->release(bytes_);
  if (share_) budget_->give_back(*share_);
}

Result<size_t> HeldBody::read(char* out, size_t n) {
  if (pos_ < bytes_.size()) {
    size_t take = std::min(n, bytes_.size() - pos_);
    std::copy_n(bytes_.data() + pos_, take, out);
    pos_ += take;
    return take;
  }
  // A failure shows only after the bytes that did arrive are read; without one, 0 marks the end.
  if (failure_) return fail(*failure_);
  return size_t{0};
}

void HandlerPool::start(size_t threads) {
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) threads_.emplace_back([this] { work(); });
}

void HandlerPool::submit(std::function<void()> task) {
  bool wake;
  {
    std::lock_guard l(mutex_);
    tasks_.push_back(std::move(task));
    queued_.store(tasks_.size(), std::memory_order_relaxed);
    // A spinner rechecks the queue under the lock before it sleeps, so two tasks with two spinners
    // wake nobody and a third task does.
    wake = tasks_.size() > spinning_;
  }
  if (wake) ready_.notify_one();
}

void HandlerPool::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard l(mutex_);
    stopping_ = true;
    // Moved out so that the dropped tasks are destroyed after the lock is released and the threads
    // have joined.
    dropped.swap(tasks_);
    queued_.store(0, std::memory_order_relaxed);
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void HandlerPool::work() {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock l(mutex_);
      if (tasks_.empty() && !stopping_ && spinning_ < kSpinners) {
        ++spinning_;
        l.unlock();
        const auto until = Clock::now() + kSpin;
        while (queued_.load(std::memory_order_relaxed) == 0 && Clock::now() < until) {
        }
        l.lock();
        --spinning_;
      }
      ready_.wait(l, [&] { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
      queued_.store(tasks_.size(), std::memory_order_relaxed);
    }
    task();
  }
}

}  // namespace lumivista::http_server
