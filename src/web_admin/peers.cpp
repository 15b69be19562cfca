/*
 * Copies the base addresses and the mail domain out of the configuration and moves them into one
 * shared Peers; options not set here keep their defaults.
 */
#include "web_admin/peers.hpp"

namespace lumivista::web_admin {

std::shared_ptr<Peers> Peers::from_config(const Config& config) {
  CentralClient central;
  central.base_url = config.central_or_default().base_url;
  StyleConfig style = config.style_or_default();
  StyleClientOptions style_options;
  style_options.base_url = style.base_url;
  style_options.mail_domain = style.mail_domain;
  BundleSource bundle;
  bundle.base_url = config.caricature_or_default().base_url;
  return std::make_shared<Peers>(std::move(central), std::move(style_options), std::move(bundle));
}

}  // namespace lumivista::web_admin
