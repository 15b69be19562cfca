// What /proc tells of a process the test started: a number of its status
// or io file, and the bytes it has read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <string>

#include <fmt/format.h>

namespace lumivista::test {

// The number after `key` in a /proc file of the process; 0 when unknown.
inline uint64_t proc_value(pid_t pid, const std::string& file, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/{}", pid, file));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stoull(line.substr(key.size()));
  }
  return 0;
}

// Bytes the process has read so far, files and sockets alike.
inline uint64_t bytes_read(pid_t pid) { return proc_value(pid, "io", "rchar:"); }

}  // namespace lumivista::test
