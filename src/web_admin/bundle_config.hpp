// The caricature service's bundle configuration of the kiosk's store: which
// album the kiosk's pictures go to and which styles the store offers, with
// their paper types. Fetched afresh each time; every failure is simply none.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http_client.hpp"
#include "config/config.hpp"
#include "config/display_settings.hpp"

namespace lumivista::web_admin {

struct BundleStyle {
  std::string style_id;
  std::string style_name;
  std::vector<std::string> paper_types;
  bool enabled = false;
  bool operator==(const BundleStyle&) const = default;
};

struct BundleConfig {
  std::string album_id;  // never empty
  std::string pick_mode = "manual";
  std::vector<BundleStyle> styles;
  bool operator==(const BundleConfig&) const = default;
};

struct BundleSource {
  // A host followed by "/api/caricature".
  std::string base_url = CaricatureConfig::default_base_url();
  http::Millis timeout{10'000};
};

// Asks for the configuration of the kiosk album location, else of the
// device's location, as the caller read them from the settings; none
// without either, and on any failure.
std::optional<BundleConfig> fetch_bundle_config(const BundleSource& source, const DisplaySettings& settings);

// The configuration in a reply body; none without a non-empty "album_id".
std::optional<BundleConfig> read_bundle_config(const nlohmann::json& reply);

}  // namespace lumivista::web_admin
