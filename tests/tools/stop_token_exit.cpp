// Built with ThreadSanitizer: a stop request whose waiter destroys the token
// as soon as it sees the request, as a program's static token is destroyed
// at exit while the signal thread that stopped it may still be inside stop().
// Any data race ends the run with exit status 66.
#include <chrono>
#include <cstdio>
#include <thread>

#include "common/clock.hpp"

int main() {
  using namespace std::chrono_literals;
  for (int i = 0; i < 50; ++i) {
    auto* token = new lumivista::StopToken;
    std::thread stopper([token] { token->stop(); });
    while (!token->stopped()) token->sleep_for(50ms);
    delete token;
    stopper.join();
  }
  std::puts("no race");
  return 0;
}
