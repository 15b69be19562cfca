// A failure of the moment made for one large allocation: the heap's free
// room taken, and the process's address space limited to what it holds now
// plus a little, so an allocation larger than both fails (ENOMEM, or
// std::bad_alloc) while small ones still succeed. No sanitizer build can
// run under it (kSanitizer): those reserve address space of their own.
#pragma once

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "support/process_stats.hpp"

namespace lumivista::test {

// Takes the heap's free room while it lives, until less than `left` bytes
// of it remain, so that whatever is as large as `left` must come from new
// address space.
class HeapRoomTaken {
 public:
  explicit HeapRoomTaken(uint64_t left) {
    while (::mallinfo2().fordblks >= left) blocks_.push_back(std::make_unique<char[]>(64 << 10));
  }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
};

// RLIMIT_AS at the process's size now plus `room` bytes while it lives.
class AddressSpaceLimited {
 public:
  explicit AddressSpaceLimited(uint64_t room) {
    ok_ = ::getrlimit(RLIMIT_AS, &old_) == 0;
    struct rlimit tight = old_;
    tight.rlim_cur = proc_value(::getpid(), "status", "VmSize:") * 1024 + room;
    ok_ = ok_ && ::setrlimit(RLIMIT_AS, &tight) == 0;
  }
  ~AddressSpaceLimited() { lift(); }
  AddressSpaceLimited(const AddressSpaceLimited&) = delete;
  AddressSpaceLimited& operator=(const AddressSpaceLimited&) = delete;

  bool ok() const { return ok_; }
  void lift() {
    if (ok_) ::setrlimit(RLIMIT_AS, &old_);
    ok_ = false;
  }

 private:
  struct rlimit old_{};
  bool ok_ = false;
};

}  // namespace lumivista::test
