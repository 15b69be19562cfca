// The style service as the kiosk uses it directly: the kiosk's API key
// (registered once, kept sealed in ipp_style_key.txt), the style list of the
// kiosk page with its fallbacks, the ticket labels it hands out, and the
// error log of failed style jobs. No answer body of the service ever goes
// into a log line, an error text or another request, so the key cannot leak
// through them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/http_client.hpp"
#include "config/config.hpp"
#include "config/display_settings.hpp"
#include "web_admin/central_client.hpp"
#include "web_admin/kiosk_queue.hpp"

namespace lumivista::web_admin {

struct StyleClientOptions {
  // A host followed by "/api/v1/ipp"; the request paths are appended as they stand.
  std::string base_url = StyleConfig::default_base_url();
  // The domain of the registration's admin_email.
  std::string mail_domain = StyleConfig::default_mail_domain();
  http::Millis register_timeout{30'000};
  http::Millis styles_timeout{10'000};
  http::Millis reserve_timeout{5'000};
  http::Millis error_report_timeout{5'000};
};

class StyleClient {
 public:
  explicit StyleClient(StyleClientOptions options = {}) : options_(std::move(options)) {}
  StyleClient(const StyleClient&) = delete;
  StyleClient& operator=(const StyleClient&) = delete;

  const StyleClientOptions& options() const { return options_; }
  std::string url(std::string_view path) const;

  // The kiosk's key: the key file's (sealed or plain text, trimmed), else the
  // key kept in memory after its file could not be written, else a new one
  // registered with the service and saved sealed. Calls run one at a time,
  // so concurrent first calls register once. A key file or settings that
  // could not be read for the moment fail the call (failed_for_the_moment):
  // nothing is registered and the file is left as it is.
  Result<std::string> register_style_key();

 private:
  StyleClientOptions options_;
  std::mutex mutex_;
  std::optional<std::string> kept_key_;
};

// ipp_style_key.txt in the data folder.
std::filesystem::path style_key_path();

// The four built-in styles: cartoon, watercolor, sketch and anime.
nlohmann::json fallback_kiosk_styles();

// The list GET /api/kiosk/styles answers: the store's recent items from the
// central server, else the style service's list, else the built-in one. An
// error only when the settings or the key could not be read for the moment.
Result<nlohmann::json> kiosk_style_list(StyleClient& style, const CentralClient& central);

struct ReservedTicket {
  uint32_t ticket = 0;
  std::string label;
};

// The local number written with at least three digits: 7 is "007".
std::string local_ticket_label(uint32_t ticket);

// Adds a ticket to the queue and labels it with the style service's ticket
// number, or with the local number when the service gives none; the store
// asked for is the one `settings` (as the caller read them) give. Fails,
// with nothing added, only when the key could not be read for the moment;
// whatever the service does, a ticket is added.
Result<ReservedTicket> reserve_ticket_number(KioskQueue& queue, StyleClient& style, const DisplaySettings& settings,
                                             std::string_view session_id, std::string style_id,
                                             std::string style_name);

// Sends one failed style job to the service's error log over the given
// (shared) client, with the device and store of `settings`; best effort:
// only a failure to send is logged.
void report_kiosk_error(const http::Client& client, const StyleClient& style, uint32_t ticket,
                        std::string_view message, const DisplaySettings& settings,
                        const Clock& clock = Clock::system());

}  // namespace lumivista::web_admin
