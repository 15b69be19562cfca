/*
 * Plays a printer whose connect and print outcomes come from scripts in the shared state, and logs
 * the calls made on it. A connect sets the status that a later print checks, so printing before a
 * successful connect is refused. Both methods settle their outcome and copy the hook under the
 * state's mutex, then run the hook after releasing it, so a hook can read the log or call the
 * printer again without deadlock.
 */
#include "fakes/fake_printer.hpp"

#include <fmt/format.h>

namespace lumivista::test {

void FakePrinter::fail_connect(std::string message, size_t times) {
  std::lock_guard l(state_->mutex);
  // Failures queue behind outcomes already scripted: with an empty script and times 2, two
  // connects fail and the third succeeds.
  for (size_t i = 0; i < times; ++i) state_->connect_script.push_back(fail(message));
}

void FakePrinter::fail_print(std::string message, size_t times) {
  std::lock_guard l(state_->mutex);
  for (size_t i = 0; i < times; ++i) state_->print_script.push_back(fail(message));
}

Status FakePrinter::connect() {
  Status outcome = ok();
  std::function<void()> hook;
  {
    std::lock_guard l(state_->mutex);
    state_->calls.push_back("connect");
    if (!state_->connect_script.empty()) {
      outcome = std::move(state_->connect_script.front());
      state_->connect_script.pop_front();
    }
    // A scripted failure also takes a printer that was ready out of the ready state, so later
    // prints are refused until a connect succeeds.
    state_->status = outcome ? PrinterStatus::ready() : PrinterStatus::failed(outcome.error().to_string());
    hook = state_->on_connect;
  }
  if (hook) hook();
  return outcome;
}

Status FakePrinter::disconnect() {
  std::lock_guard l(state_->mutex);
  state_->calls.push_back("disconnect");
  state_->status = PrinterStatus::disconnected();
  return ok();
}

PrinterStatus FakePrinter::status() const {
  std::lock_guard l(state_->mutex);
  state_->calls.push_back("status");
  return state_->status;
}

PrintResult FakePrinter::print(std::span<const uint8_t> image_bytes, uint32_t copies) {
  Printed printed;
  PrintResult outcome = fmt::format("{} bytes x{}", image_bytes.size(), copies);
  std::function<void(const Printed&)> hook;
  {
    std::lock_guard l(state_->mutex);
    state_->calls.push_back(fmt::format("print({} bytes, {})", image_bytes.size(), copies));
    // Returns before the script is touched, so a refused print uses up no scripted outcome and
    // triggers no hook.
    if (!state_->status.is_ready()) return fail("프린터가 준비되지 않음");
    if (!state_->print_script.empty()) {
      outcome = std::move(state_->print_script.front());
      state_->print_script.pop_front();
    }
    // Comes before the outcome check, so a print that fails by script drops the connection too.
    if (state_->disconnect_after_print) state_->status = PrinterStatus::disconnected();
    if (!outcome) return outcome;
    printed.bytes.assign(reinterpret_cast<const char*>(image_bytes.data()), image_bytes.size());
    printed.copies = copies;
    state_->printed.push_back(printed);
    hook = state_->on_print;
  }
  if (hook) hook(printed);
  return outcome;
}

void FakePrinter::set_borderless(std::optional<bool> borderless) {
  std::lock_guard l(state_->mutex);
  state_->calls.push_back(
      fmt::format("set_borderless({})", borderless ? (*borderless ? "true" : "false") : "none"));
}

void FakePrinter::set_paper_size(std::optional<std::string> paper_size) {
  std::lock_guard l(state_->mutex);
  state_->calls.push_back(fmt::format("set_paper_size({})", paper_size ? *paper_size : "none"));
}

}  // namespace lumivista::test
