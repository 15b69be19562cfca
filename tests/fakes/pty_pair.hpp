// A pseudo-terminal pair standing in for a serial printer: the code under test
// opens the slave as its port, the test reads what arrives at the master.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace lumivista::test {

class PtyPair {
 public:
  PtyPair();  // ok() tells whether the pair exists
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool ok() const { return master_ >= 0 && slave_ >= 0; }
  const std::string& error() const { return error_; }
  const std::string& slave_path() const { return slave_path_; }
  // A descriptor of the slave that the pair keeps open, so the master never
  // sees a hang-up between jobs; also lets a test read the line settings.
  int slave_fd() const { return slave_; }

  // Makes `dir`/`port_name` a link to the slave (for LUMIVISTA_SERIAL_DIR).
  bool link_as(const std::filesystem::path& dir, const std::string& port_name) const;

  // Everything that has arrived at the master so far (read on a background thread).
  std::string received() const;
  // Waits until at least `count` bytes have arrived; false when the time runs out.
  bool wait_for_bytes(size_t count, std::chrono::milliseconds timeout) const;
  // Waits until what arrived satisfies `predicate`.
  template <class F>
  bool wait_until(F predicate, std::chrono::milliseconds timeout) const {
    std::unique_lock l(m_);
    return cv_.wait_for(l, timeout, [&] { return predicate(received_); });
  }

  // A printer that stops taking bytes: once the pair's buffer is full, every
  // write to the slave blocks until reading goes on.
  void pause_reading() { paused_ = true; }
  void resume_reading() { paused_ = false; }
  // A slow line: at most this many bytes a second are taken (1,920 for a
  // line at 19,200 baud); 0 takes them as fast as they come.
  void set_read_rate(size_t bytes_per_second) { rate_ = bytes_per_second; }

 private:
  void run();

  int master_ = -1;
  int slave_ = -1;
  std::string slave_path_;
  std::string error_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<size_t> rate_{0};
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::string received_;
  std::thread reader_;
};

}  // namespace lumivista::test
