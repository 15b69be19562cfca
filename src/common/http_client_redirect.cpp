// The redirect rule every client keeps, and the check of one redirect.
#include "common/http_client_redirect.hpp"

#include <curl/curl.h>

#include <optional>

#include "common/http_client.hpp"
#include "common/http_client_request.hpp"
#include "common/http_client_transfer.hpp"
#include "common/url.hpp"

namespace lumivista::http {

bool redirect_permitted(const url::Url& from, const url::Url& to) {
  if (!to.is_http()) return false;
  return !(from.scheme == "https" && to.scheme == "http");
}

namespace detail {

namespace {

// The absolute address a Location value names, resolved against the address
// that answered the way libcurl resolves it when it follows.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  CURLU* h = curl_url();
  if (!h) return std::nullopt;
  std::optional<std::string> out;
  char* text = nullptr;
  if (curl_url_set(h, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(h, CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS) ==
          CURLUE_OK &&
      curl_url_get(h, CURLUPART_URL, &text, 0) == CURLUE_OK) {
    out = text;
  }
  curl_free(text);
  curl_url_cleanup(h);
  return out;
}

}  // namespace

bool redirect_allowed(Transfer& t, const std::string& location) {
  auto target_text = resolve_location(t.current_url, location);
  auto from = url::parse(t.current_url);
  auto to = target_text ? url::parse(*target_text) : Result<url::Url>(Error("unreadable Location"));
  bool allowed = from && to && redirect_permitted(*from, *to) &&
                 (!t.redirect_rule || !*t.redirect_rule || (*t.redirect_rule)(*from, *to));
  if (!allowed) {
    t.refused_redirect = to ? shown_address(*to) : location;
    return false;
  }
  t.current_url = *target_text;
  return true;
}

}  // namespace detail
}  // namespace lumivista::http
