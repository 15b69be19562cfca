/*
 * Finds a help request among the arguments and prints the usage text, flushing it so that it is
 * out before the caller ends.
 */
#include "common/help.hpp"

#include <algorithm>
#include <cstdio>

namespace lumivista::help {

bool asks_for_help(int argc, const char* const* argv, std::initializer_list<std::string_view> value_options) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // With "--url" among value_options, "--url --help" gives false, while "--url x --help" gives
    // true.
    if (std::find(value_options.begin(), value_options.end(), arg) != value_options.end()) {
      ++i;  // its value follows
      continue;
    }
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

int print_usage(std::string_view usage) {
  std::fwrite(usage.data(), 1, usage.size(), stdout);
  if (!usage.ends_with('\n')) std::fputc('\n', stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace lumivista::help
