// The server's peers take their addresses from config.toml's sections, and
// the built-in ones where a section is absent.
#include <gtest/gtest.h>

#include "web_admin/peers.hpp"

namespace lumivista::web_admin {
namespace {

// Builds the peers twice with Peers::from_config, once from Config::fallback() and once from a
// Config with all three sections filled in, and compares the addresses each set ends up holding.
// The test itself sends no request to them.
TEST(Peers, AddressesFromTheConfigurationOrBuiltIn) {
  auto builtin = Peers::from_config(Config::fallback());
  EXPECT_EQ(builtin->central.base_url, CentralConfig::default_base_url());
  EXPECT_EQ(builtin->style.options().base_url, StyleConfig::default_base_url());
  EXPECT_EQ(builtin->style.options().mail_domain, StyleConfig::default_mail_domain());
  EXPECT_EQ(builtin->caricature.base_url, CaricatureConfig::default_base_url());

  Config config;
  // The three sections get different ports, so a peer that took another section's address would
  // fail its check below.
  config.central = CentralConfig{"http://127.0.0.1:1"};
  config.style = StyleConfig{"http://127.0.0.1:2/api/v1/ipp", "venue.test"};
  config.caricature = CaricatureConfig{"http://127.0.0.1:3/api/caricature"};
  auto set = Peers::from_config(config);
  EXPECT_EQ(set->central.base_url, "http://127.0.0.1:1");
  EXPECT_EQ(set->style.options().base_url, "http://127.0.0.1:2/api/v1/ipp");
  EXPECT_EQ(set->style.options().mail_domain, "venue.test");
  EXPECT_EQ(set->caricature.base_url, "http://127.0.0.1:3/api/caricature");
}

}  // namespace
}  // namespace lumivista::web_admin
