// A guard for the machine around a program under test: prlimit's limit on
// its data (RLIMIT_DATA: what it can write to, the heap and thread stacks),
// so that a reader that would hold too much fails instead of taking the
// machine's memory. Not its address space: that grows with the threads a
// program starts for each core (a 16-core machine's display program maps
// past 4 GiB while it holds little).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace lumivista::test {

// The launcher to put before a program's command line.
inline std::vector<std::string> memory_guard(uint64_t bytes = uint64_t{4} << 30) {
  return {"/usr/bin/prlimit", fmt::format("--data={}", bytes), "--"};
}

}  // namespace lumivista::test
