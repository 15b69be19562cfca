// A printer driver for tests: scripted outcomes for connect and print, and a
// log of every call. Its state lives in a shared record, so a test can read
// the log after the worker that owned the driver has released it.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "printer/printer.hpp"

namespace lumivista::test {

class FakePrinter : public Printer {
 public:
  struct Printed {
    std::string bytes;
    uint32_t copies = 0;
  };

  struct State {
    mutable std::mutex mutex;
    PrinterStatus status = PrinterStatus::disconnected();
    // Outcomes used one per call, in order; once used up, every call succeeds.
    std::deque<Status> connect_script;
    std::deque<PrintResult> print_script;
    // Calls as "status", "connect", "set_paper_size(4x6)", "set_borderless(none)",
    // "print(<bytes> bytes, <copies>)".
    std::vector<std::string> calls;
    std::vector<Printed> printed;
    // Called (without the lock) after each successful print, and after each
    // connect.
    std::function<void(const Printed&)> on_print;
    std::function<void()> on_connect;
    // Drops the connection after each print, as a driver whose state went stale.
    bool disconnect_after_print = false;

    std::vector<std::string> call_log() const {
      std::lock_guard l(mutex);
      return calls;
    }
    std::vector<Printed> prints() const {
      std::lock_guard l(mutex);
      return printed;
    }
  };

  explicit FakePrinter(std::shared_ptr<State> state = std::make_shared<State>()) : state_(std::move(state)) {}
  const std::shared_ptr<State>& state() const { return state_; }

  // Script helpers.
  void fail_connect(std::string message, size_t times);
  void fail_print(std::string message, size_t times);

  uint8_t kind() const override { return 0; }
  Status connect() override;
  Status disconnect() override;
  PrinterStatus status() const override;
  PrintResult print(std::span<const uint8_t> image_bytes, uint32_t copies) override;
  void set_borderless(std::optional<bool> borderless) override;
  void set_paper_size(std::optional<std::string> paper_size) override;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lumivista::test
