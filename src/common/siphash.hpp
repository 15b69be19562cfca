// SipHash, the keyed 64-bit hash of Aumasson and Bernstein, with the number
// of compression and finalisation rounds as parameters (SipHash-1-3 makes the
// push-print device id; SipHash-2-4 is the form the reference vectors use).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace lumivista {

using SipKey = std::array<uint8_t, 16>;

uint64_t siphash(int c_rounds, int d_rounds, const SipKey& key, std::span<const uint8_t> message);

inline uint64_t siphash13(const SipKey& key, std::span<const uint8_t> message) {
  return siphash(1, 3, key, message);
}

}  // namespace lumivista
