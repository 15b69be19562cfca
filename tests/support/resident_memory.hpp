// The memory this test process holds (VmRSS), for the tests that bound what
// a server takes under load.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>

namespace lumivista::test {

inline size_t rss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace lumivista::test
