// lumivista-fetcher.exe: brings the push-print server's jobs into the print
// queue. Arguments are ignored.
#include <cstdio>

#include "fetcher/fetcher_main.hpp"

int main() {
  auto stop = lumivista::fetcher::fetcher_main();
  if (stop.kind == lumivista::fetcher::StartupStop::Kind::Fatal) {
    std::fprintf(stderr, "%s\n", stop.error.to_string().c_str());
    return 2;
  }
  std::fprintf(stderr, "Error: %s\n", stop.error.full().c_str());
  return 1;
}
