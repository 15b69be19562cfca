/*
 * Builds the address and JSON body of a kiosk's registration as plain strings; nothing is sent
 * here, and both texts depend on nothing but the arguments, the header's constants and the fixed
 * path.
 */
#include "config/push_registration.hpp"

#include <nlohmann/json.hpp>

#include "common/json_write.hpp"
#include "common/url.hpp"

namespace lumivista {

std::string device_registration_url(std::string_view base) { return url::join(base, "/device/register"); }

std::string device_registration_body(std::string_view device_id, std::string_view location) {
  nlohmann::json body = nlohmann::json::object();  // keys come out in byte order
  body["deviceId"] = std::string(device_id);
  body["deviceModel"] = std::string(kDeviceModel);
  body["fcmToken"] = std::string(kPollingOnlyToken);
  body["location"] = std::string(location);
  return json_write::compact(body);
}

}  // namespace lumivista
