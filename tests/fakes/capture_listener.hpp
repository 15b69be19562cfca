// An AppSocket (raw TCP) printer on 127.0.0.1: accepts connections one after
// another and records every byte each one carries until the peer closes it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumivista::test {

class CaptureListener {
 public:
  CaptureListener();  // listens on an ephemeral port; ok() tells whether it does
  ~CaptureListener();
  CaptureListener(const CaptureListener&) = delete;
  CaptureListener& operator=(const CaptureListener&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  // The bytes of every connection that has ended, in the order they came.
  std::vector<std::string> connections() const;
  // Waits until `count` connections have ended; false when the time runs out.
  bool wait_for_connections(size_t count, std::chrono::milliseconds timeout) const;

 private:
  void run();

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::string> done_;
  std::thread thread_;
};

}  // namespace lumivista::test
