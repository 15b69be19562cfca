// No memory for one large piece, for the moment: while a guard lives, every
// allocation through operator new of at least its size fails as the system
// would fail it (std::bad_alloc), while the smaller ones of a request go on.
// So a file that large read whole fails with ENOMEM and nothing else does.
// The sanitizers bring their own allocator: under one, none is refused and
// `works()` says so.
#pragma once

#include <cstddef>

namespace lumivista::web_admin::test {

class LargeAllocationsFail {
 public:
  explicit LargeAllocationsFail(std::size_t from_bytes);
  ~LargeAllocationsFail() { lift(); }
  LargeAllocationsFail(const LargeAllocationsFail&) = delete;
  LargeAllocationsFail& operator=(const LargeAllocationsFail&) = delete;
  // Allocations of every size succeed again.
  void lift();
  static bool works();
};

}  // namespace lumivista::web_admin::test
