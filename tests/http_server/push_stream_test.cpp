// The sources of replies that stay open: their caps, the piece made once per
// change, and the listeners the event loops use.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http_server/push_stream.hpp"

namespace lumivista::http_server {
namespace {

using namespace std::chrono_literals;

TEST(PushSource, CapsStreamsPerAddressAndForAllButTheMachinesOwn) {
  PushSource source([] { return std::string("x"); }, 1s, ":", StreamCaps{4, 2});
  std::vector<std::shared_ptr<PushSource::Slot>> held;
  for (int i = 0; i < 2; ++i) held.push_back(source.open("10.0.0.7"));
  EXPECT_EQ(source.open("10.0.0.7"), nullptr) << "third from one address";
  for (int i = 0; i < 2; ++i) held.push_back(source.open("10.0.0.8"));
  // The machine's own streams are outside both counts.
  held.push_back(source.open(std::string(kLocalAddress)));
  held.push_back(source.open(std::string(kLocalAddress)));
  for (const auto& slot : held) ASSERT_NE(slot, nullptr);
  EXPECT_EQ(source.open_streams(), 6u);
  // A closed stream frees its place at once.
  held.erase(held.begin());
  EXPECT_NE(source.open("10.0.0.7"), nullptr);
  held.clear();
  EXPECT_EQ(source.open_streams(), 0u);
}

TEST(PushSource, MakesThePieceOncePerChangeAndTellsItsListeners) {
  int made = 0;
  PushSource source([&] { return "piece " + std::to_string(++made); }, 1s, ":");
  int heard = 0;
  uint64_t id = source.listen([&] { ++heard; });
  auto first = PushBody::open(std::make_shared<PushSource>([] { return std::string("a"); }, 1s, ":"), "10.0.0.1");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first->first, "a");

  auto [g0, a] = source.current();
  auto [g0_again, b] = source.current();
  EXPECT_EQ(a, b) << "one piece for every stream";
  EXPECT_EQ(*a, "piece 1");
  source.notify();
  source.notify();
  auto [g2, c] = source.current();
  EXPECT_EQ(*c, "piece 2") << "made when asked for, not at every change";
  EXPECT_EQ(g2, g0 + 2);
  EXPECT_EQ(heard, 2);
  source.unlisten(id);
  source.notify();
  EXPECT_EQ(heard, 2);
}

}  // namespace
}  // namespace lumivista::http_server
