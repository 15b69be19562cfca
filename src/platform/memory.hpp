// How this process's memory goes back to the system.
#pragma once

#include <cstddef>

namespace lumivista::platform {

// From now on, blocks of at least `bytes` are taken from the system one by
// one and given back the moment they are freed, rather than kept in the
// allocator's pools (where a freed picture still counts towards the
// process's size). For a program that holds a few large pictures at a time.
void give_back_large_blocks(size_t bytes);

}  // namespace lumivista::platform
