#include "large_allocations.hpp"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

namespace lumivista::web_admin::test {

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
std::atomic<std::size_t> refused_from{kNone};

}  // namespace

LargeAllocationsFail::LargeAllocationsFail(std::size_t from_bytes) { refused_from.store(from_bytes); }

void LargeAllocationsFail::lift() { refused_from.store(kNone); }

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
bool LargeAllocationsFail::works() { return false; }
#else
bool LargeAllocationsFail::works() { return true; }
#endif

}  // namespace lumivista::web_admin::test

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The program's one operator new, as the library's own but for the guard;
// the other forms (arrays, nothrow) come through it, and delete frees what
// malloc gave, as the library's own does.
void* operator new(std::size_t size) {
  if (size >= lumivista::web_admin::test::refused_from.load(std::memory_order_relaxed)) throw std::bad_alloc();
  for (;;) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}
#endif
