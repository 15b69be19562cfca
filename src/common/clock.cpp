/*
 * Gives the whole process one real clock and one real sleeper, each a stateless function-local
 * static built on first call, which C++ makes safe when several threads ask at once.
 */
#include "common/clock.hpp"

#include <thread>

namespace lumivista {

namespace {
class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady() const override { return std::chrono::steady_clock::now(); }
};
class RealSleeper final : public Sleeper {
 public:
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};
}  // namespace

Clock& Clock::system() {
  static SystemClock c;
  return c;
}

Sleeper& Sleeper::real() {
  static RealSleeper s;
  return s;
}

}  // namespace lumivista
