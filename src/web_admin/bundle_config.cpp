/*
 * Fetches a store's bundle configuration and turns the JSON answer into a BundleConfig.
 * fetch_bundle_config picks the store, sends one GET and passes the parsed body to
 * read_bundle_config, which does no network work itself. Only the album id is required; other
 * absent fields get defaults.
 */
#include "web_admin/bundle_config.hpp"

#include "common/json_value.hpp"
#include "common/url.hpp"

namespace lumivista::web_admin {

std::optional<BundleConfig> read_bundle_config(const nlohmann::json& reply) {
  auto album = json_value::text(reply, "album_id");
  // Checked before anything is filled in, which keeps the rule that a BundleConfig has a non-empty
  // album_id.
  if (!album || album->empty()) return std::nullopt;
  BundleConfig config;
  config.album_id = *album;
  config.pick_mode = json_value::text(reply, "pick_mode").value_or("manual");
  if (const auto* styles = json_value::array(reply, "styles")) {
    for (const auto& element : *styles) {
      BundleStyle s;
      // A style without an id or name is kept with empty text, so users of the list must expect
      // that.
      s.style_id = json_value::text(element, "style_id").value_or("");
      s.style_name = json_value::text(element, "style_name").value_or("");
      if (const auto* types = json_value::array(element, "paper_types")) {
        for (const auto& t : *types) {
          // get<std::string>() throws on other JSON types, so they are skipped: ["A", 5, "B"]
          // gives A and B.
          if (t.is_string()) s.paper_types.push_back(t.get<std::string>());
        }
      }
      s.enabled = json_value::is_true(element, "enabled");
      config.styles.push_back(std::move(s));
    }
  }
  return config;
}

std::optional<BundleConfig> fetch_bundle_config(const BundleSource& source, const DisplaySettings& settings) {
  const std::string& store =
      settings.kiosk_album_location.empty() ? settings.location : settings.kiosk_album_location;
  // With neither location set there is no store to ask about, so no request is sent.
  if (store.empty()) return std::nullopt;
  auto client = http::Client::build({.timeout = source.timeout});
  if (!client) return std::nullopt;
  // Form encoding, as the service has always been asked: a space is "+".
  std::string address = url::join(source.base_url, "/bundle-config?location=" + url::encode_form_value(store));
  auto reply = json_value::parse_answer(client->get(address));
  if (!reply) return std::nullopt;
  return read_bundle_config(*reply);
}

}  // namespace lumivista::web_admin
