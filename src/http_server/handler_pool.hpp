// The handlers' side of the web server: the pool of threads for handlers
// that can wait, the one call of a handler (an exception is logged and
// answered 500), and the body a handler reads, held in memory under the
// body budget until the handler lets go of it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "http_server/body_budget.hpp"
#include "http_server/freed_memory.hpp"
#include "http_server/reply.hpp"
#include "http_server/request.hpp"

namespace lumivista::http_server {

// Runs the handler; an exception it throws is logged to `log_target` and
// answered 500.
Reply call_handler(const std::function<Reply(Request&)>& handler, Request& request, const std::string& log_target);

// A body read whole (or up to its cap) before the handler runs, handed out
// from memory; its share of the budget goes back with it.
class HeldBody final : public BodySource {
 public:
  HeldBody(std::string bytes, std::optional<uint64_t> announced, std::optional<std::string> failure,
           std::shared_ptr<BodyBudget> budget, std::shared_ptr<BodyShare> share, std::shared_ptr<FreedMemory> freed)
      : bytes_(std::move(bytes)), announced_(announced), failure_(std::move(failure)), budget_(std::move(budget)),
        share_(std::move(share)), freed_(std::move(freed)) {}
  ~HeldBody() override;

  Result<size_t> read(char* out, size_t n) override;
  std::optional<uint64_t> announced_length() const override { return announced_; }

 private:
  std::string bytes_;
  size_t pos_ = 0;
  std::optional<uint64_t> announced_;
  std::optional<std::string> failure_;
  std::shared_ptr<BodyBudget> budget_;
  std::shared_ptr<BodyShare> share_;
  std::shared_ptr<FreedMemory> freed_;
};

// The threads for handlers that can wait. A thread that has just finished
// a task looks for the next one for a moment before it sleeps (a few at a
// time), so a steady stream of short handlers is not one wake-up each.
class HandlerPool {
 public:
  void start(size_t threads);
  void submit(std::function<void()> task);
  // Waits for the tasks that run; those not started are dropped.
  void stop();

 private:
  static constexpr size_t kSpinners = 2;
  static constexpr auto kSpin = std::chrono::microseconds(50);

  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::atomic<size_t> queued_{0};
  size_t spinning_ = 0;  // under the lock
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

}  // namespace lumivista::http_server
