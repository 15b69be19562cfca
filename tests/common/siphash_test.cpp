#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "common/siphash.hpp"

namespace lumivista {
namespace {

std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), uint8_t{0});
  return v;
}

TEST(SipHash, ReferenceVectorsOfBothForms) {
  SipKey counting_key{};
  for (size_t i = 0; i < 16; ++i) counting_key[i] = static_cast<uint8_t>(i);
  // The reference paper's SipHash-2-4 values (key 00..0f).
  EXPECT_EQ(siphash(2, 4, counting_key, counting(15)), 0xa129ca6149be45e5ull);
  EXPECT_EQ(siphash(2, 4, counting_key, {}), 0x726fdb47dd0e0e31ull);

  // SipHash-1-3 under the all-zero key, as another implementation gives it;
  // one message ends on a block, one in the middle of one.
  SipKey zero{};
  EXPECT_EQ(siphash13(zero, counting(15)), 0xf30eb725bb91c9eaull);
  EXPECT_EQ(siphash13(zero, counting(12)), 0xa6baf4fb0f9fe1c2ull);
  std::vector<uint8_t> abc{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  EXPECT_EQ(siphash13(zero, abc), 0x3f7b849c0b8e35eaull);
}

}  // namespace
}  // namespace lumivista
