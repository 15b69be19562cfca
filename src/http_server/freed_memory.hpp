// Memory that connections free goes back to the system now and then: the
// allocator keeps freed blocks for reuse otherwise, so a flood of
// connections would leave the process at its peak size for good. Every
// buffer a connection, a reply or a held body lets go of is released here,
// so what is said to be freed is freed and its capacity counted.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/memory.hpp"

namespace lumivista::http_server {

class FreedMemory {
 public:
  // Frees the buffer now (assigning an empty string would keep it) and
  // counts what it took.
  void release(std::string& buffer) {
    const size_t held = buffer.capacity() > kInPlaceBytes ? buffer.capacity() : 0;
    std::string().swap(buffer);
    freed(held);
  }
  void freed(uint64_t bytes) {
    if (bytes > 0 && pending_.fetch_add(bytes, std::memory_order_relaxed) + bytes >= kGiveBackBytes) give_back();
  }
  // What was freed since the last time goes back, unless it is little.
  void settle() {
    if (pending_.load(std::memory_order_relaxed) >= kGiveBackWhenIdleBytes) give_back();
  }

 private:
  // Freed memory goes back to the system once this much came together, or
  // at least this little when a loop has nothing open any more.
  static constexpr uint64_t kGiveBackBytes = 8u << 20;
  static constexpr uint64_t kGiveBackWhenIdleBytes = 1u << 20;

  void give_back() {
    if (pending_.exchange(0, std::memory_order_relaxed) > 0) platform::give_back_free_memory();
  }
  // What a string holds without a buffer of its own.
  static inline const size_t kInPlaceBytes = std::string().capacity();
  std::atomic<uint64_t> pending_{0};
};

}  // namespace lumivista::http_server
