/*
 * Builds the device's requests to the central server and sends them. The setup and store calls
 * each use a client made with their own time limit and return the parsed JSON. The session report
 * instead goes through a client the caller supplies and returns only whether sending worked. No
 * method changes the object, so addresses and time limits are those set beforehand.
 */
#include "web_admin/central_client.hpp"

#include "common/json_value.hpp"
#include "common/json_write.hpp"
#include "common/url.hpp"

namespace lumivista::web_admin {

namespace {
constexpr std::string_view kSetup = "/api/device/setup";
constexpr std::string_view kStores = "/api/public/stores";
}  // namespace

std::string CentralClient::url(std::string_view path) const { return url::join(base_url, path); }

Result<nlohmann::json> CentralClient::request_setup(std::string_view device_id, std::string_view location) const {
  // nlohmann::json reads a list of pairs that start with a string as an object. The location goes
  // out twice, at the top level and inside device_info, so a change to one belongs in both.
  nlohmann::json body = {
      {"device_id", device_id},
      {"device_info", {{"location", location}, {"model", kDeviceModel}, {"version", kVersionText}}},
      {"location", location},
  };
  return json_value::parse_answer(
      http::Client::with_timeout(setup_timeout).post_json(url(kSetup), json_write::compact(body)));
}

Result<nlohmann::json> CentralClient::setup_status(std::string_view device_id) const {
  // An "&" in an unencoded id would end the value and begin another parameter.
  std::string target = std::string(kSetup) + "?device_id=" + url::encode_query_value(device_id);
  return json_value::parse_answer(http::Client::with_timeout(setup_status_timeout).get(url(target)));
}

Result<nlohmann::json> CentralClient::public_stores() const {
  return json_value::parse_answer(http::Client::with_timeout(stores_timeout).get(url(kStores)));
}

// Asks the same path as public_stores, under the same time limit; only the query narrows it to one
// store.
Result<nlohmann::json> CentralClient::store(std::string_view key, std::string_view value) const {
  std::string target = std::string(kStores) + "?" + url::build_query({{std::string(key), std::string(value)}});
  return json_value::parse_answer(http::Client::with_timeout(stores_timeout).get(url(target)));
}

Status CentralClient::report_session(const http::Client& client, const KioskSessionReport& r) const {
  nlohmann::json body = {{"device_id", r.device_id}, {"image_url", r.image_url},   {"location", r.location},
                         {"session_id", r.session_id}, {"style_id", r.style_id}, {"style_name", r.style_name}};
  auto request = http::Request::json(http::Method::Post, url("/api/kiosk/session"), json_write::compact(body));
  // The limit is set on the request because the client belongs to the caller and may serve other
  // calls.
  request.timeout = session_timeout;
  // Nothing of the answer is needed, not even its body.
  request.read_error_body = false;
  auto answer = client.send(request);
  // An error from send is passed on; once there is an answer, its content is dropped.
  if (!answer) return fail(answer.error());
  return ok();
}

}  // namespace lumivista::web_admin
