// A writer blocked opening a FIFO, as another local program waiting for a
// reader would be: its open returns only once something opens the FIFO to
// read. It is let go at the end, by an open of the FIFO here.
#pragma once

#include <atomic>
#include <filesystem>
#include <thread>

namespace lumivista::test {

class BlockedFifoWriter {
 public:
  // Returns once the writer waits in its open (false from blocked() when it
  // did not get there within a few seconds).
  explicit BlockedFifoWriter(std::filesystem::path fifo);
  ~BlockedFifoWriter();
  BlockedFifoWriter(const BlockedFifoWriter&) = delete;
  BlockedFifoWriter& operator=(const BlockedFifoWriter&) = delete;

  // Whether the writer still waits: nothing has opened the FIFO to read.
  bool blocked() const { return waiting_ && !through_; }

 private:
  std::filesystem::path fifo_;
  std::atomic<int> tid_{0};
  std::atomic<bool> through_{false};
  bool waiting_ = false;
  int fd_ = -1;
  std::thread thread_;
};

}  // namespace lumivista::test
