// Termination requests on Linux: SIGTERM and SIGINT blocked and taken by
// sigwait on a thread of their own.
#include <pthread.h>
#include <signal.h>

#include <thread>

#include "platform/signals.hpp"

namespace lumivista::platform {

void on_termination_request(std::function<void()> on_request) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals, on_request = std::move(on_request)] {
    int sig = 0;
    sigwait(&signals, &sig);
    on_request();
  }).detach();
}

}  // namespace lumivista::platform
