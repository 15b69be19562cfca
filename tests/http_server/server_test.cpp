// The server's own caps on connections and on the descriptors they hold:
// the descriptor limit, raised to the hard limit at start, less a reserve
// for the rest of the process.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>

#include "http_server/server.hpp"

namespace lumivista::http_server {
namespace {

TEST(HttpServerLimits, TheCapForAllIsTheRaisedDescriptorLimitLessAReserve) {
  HttpServer server(HttpLimits{}, [](Request&) { return Plan{}; });
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(lim.rlim_cur, lim.rlim_max);
  EXPECT_EQ(server.max_descriptors(), lim.rlim_cur - 256);
  EXPECT_EQ(server.max_connections(), std::min<rlim_t>(16'384, lim.rlim_cur - 256));
}

}  // namespace
}  // namespace lumivista::http_server
