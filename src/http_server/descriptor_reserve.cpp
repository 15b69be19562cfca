#include "http_server/descriptor_reserve.hpp"

#include <algorithm>

namespace lumivista::http_server {

namespace {

// Half the limit under 512.
constexpr size_t kDescriptorReserve = 256;
// What the reserve must hold besides the listener and each loop's two: the
// standard streams (the log writes to one) and the descriptors never taken,
// so an open of the moment does not fail.
constexpr size_t kStandardStreams = 3;
constexpr size_t kSpareDescriptors = 64;
constexpr size_t kMostConnections = 16'384;

}  // namespace

DescriptorSplit split_descriptors(uint64_t limit, size_t loops) {
  DescriptorSplit split;
  const uint64_t half = limit / 2;
  const uint64_t kept = 1 + 2 * loops + kStandardStreams + kSpareDescriptors;
  split.reserve = std::max<uint64_t>(std::min<uint64_t>(kDescriptorReserve, half), kept);
  split.least_limit = 2 * kept;
  if (half < kept) {
    split.too_low = true;
    split.reserve = limit - half;
  }
  split.descriptors = static_cast<size_t>(limit - split.reserve);
  split.connections = std::min(kMostConnections, split.descriptors);
  split.room_ahead = std::clamp<size_t>(split.descriptors / 8, 1, kAcceptBatch);
  return split;
}

}  // namespace lumivista::http_server
