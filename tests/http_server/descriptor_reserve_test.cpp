// The split of the process's descriptors between the connections and the
// reserve, at the limits the server meets: the usual ones, a machine with
// many loops, limits under 512, and one too low for what the server holds
// at rest.
#include <gtest/gtest.h>

#include <cstdint>

#include "http_server/descriptor_reserve.hpp"

namespace lumivista::http_server {
namespace {

TEST(DescriptorReserve, SplitsTheLimitBetweenConnectionsAndWhatTheServerHoldsAtRest) {
  struct Case {
    const char* what;
    uint64_t limit;
    size_t loops;
    uint64_t reserve;
    size_t descriptors;
    size_t connections;
    size_t room_ahead;
    bool too_low;
  };
  // What the server holds at rest is the listener, two per loop, the
  // standard streams and 64 spare descriptors: 1 + 2 * loops + 67.
  const Case cases[] = {
      {"1,024", 1024, 8, 256, 768, 768, 64, false},
      {"8,192", 8192, 8, 256, 7936, 7936, 64, false},
      {"the connections' cap below the descriptors", 1 << 20, 8, 256, (1 << 20) - 256, 16'384, 64, false},
      {"many loops hold more than 256 at rest", 8192, 200, 468, 7724, 7724, 64, false},
      {"under 512 half is kept", 400, 2, 200, 200, 200, 25, false},
      {"256", 256, 8, 128, 128, 128, 16, false},
      {"half holds just what is held at rest", 168, 8, 84, 84, 84, 10, false},
      {"one short of that", 167, 8, 84, 83, 83, 10, true},
      {"far too low", 4, 1, 2, 2, 2, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const DescriptorSplit split = split_descriptors(c.limit, c.loops);
    EXPECT_EQ(split.reserve, c.reserve);
    EXPECT_EQ(split.descriptors, c.descriptors);
    EXPECT_EQ(split.reserve + split.descriptors, c.limit);
    EXPECT_EQ(split.connections, c.connections);
    EXPECT_EQ(split.room_ahead, c.room_ahead);
    EXPECT_EQ(split.too_low, c.too_low);
    EXPECT_EQ(split.least_limit, 2 * (1 + 2 * c.loops + 3 + 64));
  }
}

}  // namespace
}  // namespace lumivista::http_server
