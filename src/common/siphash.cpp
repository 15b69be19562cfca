/*
 * Computes a keyed 64-bit hash: the key fills a four-word state, the message is mixed in by 8-byte
 * blocks, and the final rounds fold it to one word.
 */
#include "common/siphash.hpp"

#include <bit>

namespace lumivista {

namespace {

// Lowest byte first whatever the host's order: 01 02 gives 0x0201. n must not exceed 8, or the
// shift leaves the word.
uint64_t load_le(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

struct State {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(uint64_t m, int rounds) {
    v3 ^= m;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= m;
  }
};

}  // namespace

uint64_t siphash(int c_rounds, int d_rounds, const SipKey& key, std::span<const uint8_t> message) {
  const uint64_t k0 = load_le(key.data(), 8);
  const uint64_t k1 = load_le(key.data() + 8, 8);
  State s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
          k1 ^ 0x7465646279746573ull};
  const size_t whole = message.size() / 8 * 8;
  for (size_t i = 0; i < whole; i += 8) s.compress(load_le(message.data() + i, 8), c_rounds);
  // The last block: the remaining bytes, and the length's low byte on top.
  uint64_t last = load_le(message.data() + whole, message.size() - whole) | (uint64_t{message.size() & 0xff} << 56);
  // Runs even with no bytes left over: 13 bytes leave five here, 8 bytes leave only the length.
  s.compress(last, c_rounds);
  s.v2 ^= 0xff;
  for (int i = 0; i < d_rounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace lumivista
