/*
 * Gets the kiosk its API key and uses it for the style list and ticket numbers; error reports go
 * out without it. Both keyed paths first go through register_style_key, which tries the key file,
 * then the key in memory, then a registration, under one mutex. The style list falls from the
 * central server to the style service to the built-in list. A key or settings read that failed for
 * the moment stops that fall and goes back to the caller as an error. A reservation asks the
 * service first and adds the local ticket afterwards, so the answer decides only the label.
 */
#include "web_admin/style_client.hpp"

#include <limits>
#include <set>

#include <fmt/format.h>

#include "common/json_value.hpp"
#include "common/json_write.hpp"
#include "common/log.hpp"
#include "common/moment_reads.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "config/display_settings.hpp"
#include "platform/secret_store.hpp"

namespace lumivista::web_admin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "lumivista::gui::web_admin";
// Stands in for the store in the registration when the settings name no location.
constexpr std::string_view kDefaultRegistrationLocation = "lumivista-kiosk";

// The JSON text of the built-in list; its emoji as escapes, so the code
// points are exact.
constexpr std::string_view kFallbackStyles = R"([
  {"style_id": "cartoon", "style_name": "만화", "emoji": "\ud83c\udfa8"},
  {"style_id": "watercolor", "style_name": "수채화", "emoji": "\ud83d\uddbc\ufe0f"},
  {"style_id": "sketch", "style_name": "연필 스케치", "emoji": "\u270f\ufe0f"},
  {"style_id": "anime", "style_name": "애니메이션", "emoji": "\u2b50"}
])";

// The first `n` characters (code points) of a UTF-8 text.
std::string_view first_chars(std::string_view s, size_t n) {
  // Bytes of the form 10xxxxxx continue a character, so only the others count. The loop stops at
  // the lead byte of character n + 1, which keeps character n whole: for "만화" and n = 1 it stops
  // at index 3 and returns the three bytes of "만". A shorter text comes back entire.
  size_t i = 0;
  for (size_t seen = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) break;
      ++seen;
    }
  }
  return s.substr(0, i);
}

// The key the file holds; none when it is missing, blank or cannot be read.
// A read that failed for the moment is an error: the file may well hold a
// key, which a new registration would replace.
Result<std::optional<std::string>> read_key_file() {
  const fs::path path = style_key_path();
  auto text = platform::read_protected_file(path);
  // Only a momentary failure leaves as an error. The other failures end below as an empty
  // optional, which lets register_style_key go on to a registration.
  if (!text && failed_for_the_moment(text.error())) {
    moment_reads::failed(kLog, path, text.error());
    return moment_reads::failure(path, text.error());
  }
  moment_reads::read(kLog, path);
  if (!text) return std::optional<std::string>{};
  std::string_view key = text::trim(*text);
  if (key.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(key));
}

// The store's recent items as style entries; none when the central server
// gives no usable list.
std::optional<nlohmann::json> styles_from_store(const CentralClient& central, const DisplaySettings& settings) {
  // The first setting that is filled decides the query, and the album location goes out under the
  // same "location" name as the plain one. The views point into settings, which must outlive the
  // request.
  std::pair<std::string_view, std::string_view> query;
  if (!settings.kiosk_album_location.empty()) {
    query = {"location", settings.kiosk_album_location};
  } else if (!settings.location_id.empty()) {
    query = {"location_id", settings.location_id};
  } else if (!settings.location.empty()) {
    query = {"location", settings.location};
  } else {
    return std::nullopt;
  }
  auto reply = central.store(query.first, query.second);
  // A failed request and a reply without a true "success" are treated alike: the caller moves on
  // to the style service.
  if (!reply || !json_value::is_true(*reply, "success")) return std::nullopt;
  const auto* items = json_value::array(*reply, "recent_items");
  if (!items) return std::nullopt;

  auto entries = nlohmann::json::array();
  // Names are compared after trimming and the first item with a name wins, so "만화 " after "만화" is
  // dropped. Items without a name are skipped.
  std::set<std::string> seen;
  for (const auto& item : *items) {
    std::string name(text::trim(json_value::text(item, "style_name").value_or("")));
    if (name.empty() || !seen.insert(name).second) continue;
    std::string id;
    // The QR code is the preferred id, then an integer "id", then the name. An integer must fit a
    // signed 64-bit value: 42 becomes "42", while 9223372036854775808 is one too large and the
    // name is used instead.
    if (auto code = json_value::text(item, "qr_code")) {
      id = *code;
    } else if (const auto* n = json_value::member(item, "id"); n && n->is_number_integer() &&
                                                               (n->is_number_unsigned()
                                                                    ? n->get<uint64_t>() <= std::numeric_limits<int64_t>::max()
                                                                    : true)) {
      id = n->is_number_unsigned() ? std::to_string(n->get<uint64_t>()) : std::to_string(n->get<int64_t>());
    } else {
      id = name;
    }
    std::string thumbnail =
        json_value::text(item, "image_full_url").value_or(json_value::text(item, "image_url").value_or(""));
    entries.push_back({{"qr_url", json_value::text(item, "qr_url").value_or("")},
                       {"style_id", id},
                       {"style_name", name},
                       {"thumbnail_url", thumbnail}});
  }
  // With no named item left the store counts as having no list, so the page does not end up empty
  // here.
  if (entries.empty()) return std::nullopt;
  return entries;
}

// An address that carries a second complete address behind a prefix is cut
// down to that second address.
void shorten_thumbnails(nlohmann::json& list) {
  if (!list.is_array()) return;
  for (auto& element : list) {
    auto thumb = json_value::text(element, "thumbnail_url");
    if (!thumb) continue;
    // The search runs from the end, so with several addresses in a row the last one is kept. If it
    // starts at index 20, the first 20 bytes go; at index 0 there is no prefix and the text stays
    // as it is.
    size_t at = thumb->rfind("https://");
    if (at != std::string::npos && at != 0) element["thumbnail_url"] = thumb->substr(at);
  }
}

// Once a key is there, a failed request, an error status or an unreadable reply gives the built-in
// styles instead of an error. Only the key can make this fail.
Result<nlohmann::json> styles_from_service(StyleClient& style) {
  auto key = style.register_style_key();
  if (!key) {
    // A momentary failure must reach the caller, since the key may be readable on the next try.
    // Other key errors, such as a refused registration, still leave the page with the built-in
    // list.
    if (failed_for_the_moment(key.error())) return fail(std::move(key.error()));
    log::warn(kLog, "[kiosk] IPP 키 오류 (fallback 사용): {}", key.error().to_string());
    return fallback_kiosk_styles();
  }
  auto answer = http::Client::with_timeout(style.options().styles_timeout).get(style.url("/styles"), {{"X-API-Key", *key}});
  if (!answer || !answer->is_success()) return fallback_kiosk_styles();
  auto reply = json_value::parse_answer(answer);
  if (!reply) return fallback_kiosk_styles();

  // The list is looked for in three places, in this order: "styles" inside "data", "data" itself
  // as an array, the reply itself as an array. A reply of another shape gives an empty array, not
  // the built-in styles.
  nlohmann::json picked = nlohmann::json::array();
  const auto* data = json_value::member(*reply, "data");
  if (const auto* styles = data ? json_value::member(*data, "styles") : nullptr) {
    picked = *styles;
  } else if (data && data->is_array()) {
    picked = *data;
  } else if (reply->is_array()) {
    picked = *reply;
  }
  shorten_thumbnails(picked);
  return picked;
}

}  // namespace

fs::path style_key_path() { return data_dir() / "ipp_style_key.txt"; }

std::string StyleClient::url(std::string_view path) const { return url::join(options_.base_url, path); }

Result<std::string> StyleClient::register_style_key() {
  // Held across the file read, the request and the write, so a second caller waits for a running
  // registration and then finds its key. It also guards kept_key_.
  std::lock_guard l(mutex_);
  auto stored = read_key_file();
  if (stored && *stored) return **stored;
  // Checked before the read error below, so a key held in memory still serves while the file
  // cannot be read. A key found in the file takes precedence over it.
  if (kept_key_) return *kept_key_;
  // Neither registered again nor written over: the file may hold a key.
  if (!stored) return fail(std::move(stored.error()));

  // Nor registered for a store and a device the settings did not give.
  auto loaded = DisplaySettings::try_load();
  if (!loaded) return fail(std::move(loaded.error()));
  const DisplaySettings& settings = *loaded;
  std::string location = settings.location.empty() ? std::string(kDefaultRegistrationLocation) : settings.location;
  // At most eight characters of the device id go into the address: "abcdef123456" gives
  // "kiosk+abcdef12" before the @.
  std::string email = fmt::format("kiosk+{}@{}", first_chars(settings.device_id, 8), options_.mail_domain);
  nlohmann::json body = {{"admin_email", email}, {"location", location}};

  auto client = http::Client::build({.timeout = options_.register_timeout});
  if (!client) return fail(client.error());
  auto answer = client->post_json(url("/keys/register"), json_write::compact(body));
  if (!answer) return fail(answer.error());
  if (!answer->is_success()) return fail("IPP 키 등록 실패: {}", answer->status_line());
  auto reply = json_value::parse_answer(answer);
  if (!reply) return fail(reply.error());
  const auto* data = json_value::member(*reply, "data");
  auto received = data ? json_value::text(*data, "api_key") : std::nullopt;
  // The reply itself may hold a key, so it never goes into the error.
  if (!received) return fail("api_key 없음");

  // The file keeps the key as received; every use takes it as a read of
  // the file gives it, trimmed (a line end would end the request's header).
  std::string key(text::trim(*received));
  // A failed save does not fail the call, because the service has already issued the key. Keeping
  // it in memory spares later calls another registration for as long as this object lives.
  if (auto saved = platform::write_protected_file(style_key_path(), *received); !saved) {
    log::warn(kLog, "[kiosk] IPP 키 파일 저장 실패: {}", saved.error().to_string());
    kept_key_ = key;
  }
  // The message leaves the key out on purpose; keep it that way.
  log::info(kLog, "[kiosk] IPP 스타일 API 키 등록: …");
  return key;
}

nlohmann::json fallback_kiosk_styles() {
  auto list = json_value::parse(kFallbackStyles);
  return list ? std::move(*list) : nlohmann::json::array();
}

Result<nlohmann::json> kiosk_style_list(StyleClient& style, const CentralClient& central) {
  // The settings are loaded again on each call, so a changed store takes effect without a restart.
  // With no location set, styles_from_store returns before it sends anything.
  auto settings = DisplaySettings::try_load();
  if (!settings) return fail(std::move(settings.error()));
  if (auto from_store = styles_from_store(central, *settings)) return std::move(*from_store);
  return styles_from_service(style);
}

std::string local_ticket_label(uint32_t ticket) { return fmt::format("{:03}", ticket); }

Result<ReservedTicket> reserve_ticket_number(KioskQueue& queue, StyleClient& style, const DisplaySettings& settings,
                                             std::string_view session_id, std::string style_id,
                                             std::string style_name) {
  // Read before anything is added: a ticket is never reserved without the
  // key the file may hold.
  auto key_read = style.register_style_key();
  // Other key errors do not stop the reservation: the key stays empty, the request still goes out
  // and the ticket can fall back to its local number.
  if (!key_read && failed_for_the_moment(key_read.error())) return fail(std::move(key_read.error()));
  std::string key = key_read.value_or("");
  nlohmann::json body = {{"location", settings.location}, {"session_id", session_id}};
  auto request = http::Request::json(http::Method::Post, style.url("/ticket/reserve"), json_write::compact(body),
                                     {{"X-API-Key", key}});
  request.timeout = style.options().reserve_timeout;
  auto answer = queue.client().send(request);

  // The queue's own number identifies the ticket from here on; the service's number is only a
  // label attached to it. The request has ended by now, so the ticket appears after a wait of up
  // to the reserve timeout.
  uint32_t n = queue.enqueue(std::move(style_id), std::move(style_name), std::string(session_id));
  std::string label = local_ticket_label(n);
  if (answer && answer->is_success()) {
    if (auto reply = json_value::parse_answer(answer)) {
      const nlohmann::json* value = nullptr;
      const auto* data = json_value::member(*reply, "data");
      if (const auto* in_data = data ? json_value::member(*data, "ticket_no") : nullptr) {
        value = in_data;
      } else {
        value = json_value::member(*reply, "ticket_no");
      }
      // Only a string replaces the local label. For local ticket 7, a "ticket_no" of "A-12" gives
      // "A-12", while the number 12 leaves "007". A value inside "data" hides one at the top
      // level, even when it is not a string.
      if (value && value->is_string()) label = value->get<std::string>();
    }
  }
  queue.set_ticket_label(n, label);
  return ReservedTicket{n, label};
}

void report_kiosk_error(const http::Client& client, const StyleClient& style, uint32_t ticket,
                        std::string_view message, const DisplaySettings& settings, const Clock& clock) {
  // A clock set before 1970 gives a negative count, which would turn into a huge number as
  // unsigned; such times are sent as 0.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  nlohmann::json body = {{"device_id", settings.device_id}, {"location", settings.location},
                         {"message", message},              {"source", "kiosk"},
                         {"ticket", ticket},                {"ts", secs > 0 ? static_cast<uint64_t>(secs) : 0}};
  auto request = http::Request::json(http::Method::Post, style.url("/error-log"), json_write::compact(body));
  request.timeout = style.options().error_report_timeout;
  request.read_error_body = false;
  auto answer = client.send(request);
  if (!answer) log::warn(kLog, "[kiosk] 오류 보고 전송 실패 (서버 미지원 가능): {}", answer.error().to_string());
}

}  // namespace lumivista::web_admin
