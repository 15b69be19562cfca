/*
 * Parses the loopback address once, on the first call; 0 stands in if parsing fails.
 */
#include "http_server/ledger.hpp"

#include "platform/net.hpp"

namespace lumivista::http_server {

uint32_t local_address() {
  static const uint32_t address = platform::parse_ipv4(kLocalAddress).value_or(0);
  return address;
}

}  // namespace lumivista::http_server
