// The remote services the web administration talks to: the central server,
// the style service and the caricature service, under the base addresses of
// config.toml ([central], [style], [caricature]) with the waits their
// callers rely on. One set per server, shared by every handler; tests point
// it at fakes and shorten the waits.
#pragma once

#include <memory>

#include "config/config.hpp"
#include "web_admin/bundle_config.hpp"
#include "web_admin/central_client.hpp"
#include "web_admin/style_client.hpp"

namespace lumivista::web_admin {

struct Peers {
  Peers(CentralClient central_client, StyleClientOptions style_options, BundleSource bundle_source)
      : central(std::move(central_client)), style(std::move(style_options)), caricature(std::move(bundle_source)) {}

  // The configuration's addresses (the built-in ones where a section is absent).
  static std::shared_ptr<Peers> from_config(const Config& config);

  CentralClient central;
  // The whole wait of the location report to the push-print server.
  http::Millis push_report_timeout{10'000};
  StyleClient style;
  BundleSource caricature;
};

}  // namespace lumivista::web_admin
