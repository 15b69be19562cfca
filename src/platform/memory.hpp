// How this process's memory goes back to the system.
#pragma once

#include <cstddef>

namespace lumivista::platform {

// From now on, blocks of at least `bytes` are taken from the system one by
// one and given back the moment they are freed, rather than kept in the
// allocator's pools (where a freed picture still counts towards the
// process's size). For a program that holds a few large pictures at a time.
void give_back_large_blocks(size_t bytes);

// Gives the memory the allocator holds free, in any of its pools, back to
// the system now. For after a burst of frees: without it the process keeps
// its peak size. Takes a while with a big heap; call it now and then.
void give_back_free_memory();

}  // namespace lumivista::platform
