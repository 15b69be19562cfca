// Peer addresses for the tests of the server's budgets: 127.0.0.<n> by its
// last number, and the machine's own.
#pragma once

#include <cstdint>

#include "http_server/ledger.hpp"

namespace lumivista::http_server::test {

constexpr uint32_t address(int last) { return (127u << 24) | static_cast<uint32_t>(last); }
inline const uint32_t kLocal = local_address();

}  // namespace lumivista::http_server::test
