#include "support/own_pids.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace lumivista::test {

std::string why_not_own_pids() {
  const char* own = std::getenv("LUMIVISTA_OWN_PIDS");
  if (!own || std::string(own) != "1") {
    const char* why = std::getenv("LUMIVISTA_NO_OWN_PIDS");
    return why && *why ? std::string(why) : "not started through lumivista-own-pids (ctest does that)";
  }
  // The variable alone could be inherited from outside: the namespace's
  // first process is the runner itself.
  std::ifstream in("/proc/1/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string first = cmdline.substr(0, cmdline.find('\0'));
  if (std::filesystem::path(first).filename() != "lumivista-own-pids") {
    return "process 1 is not lumivista-own-pids, so this is not a PID namespace of its own";
  }
  return {};
}

}  // namespace lumivista::test
