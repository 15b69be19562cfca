#include "platform/memory.hpp"

#include <malloc.h>

#include <algorithm>
#include <climits>

namespace lumivista::platform {

void give_back_large_blocks(size_t bytes) {
  // A fixed threshold also ends glibc's raising of it after each large free,
  // which would send the next pictures to the pools again.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(std::min<size_t>(bytes, INT_MAX)));
}

void give_back_free_memory() { malloc_trim(0); }

}  // namespace lumivista::platform
