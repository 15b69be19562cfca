// What a kiosk tells the push-print server when it registers itself: the
// same body from every program that registers (the display program and the
// fetcher), so the server sees one device model.
#pragma once

#include <string>
#include <string_view>

namespace lumivista {

inline constexpr std::string_view kDeviceModel = "LumiVista Cpp (Windows)";
// The device has no push-notification token: it fetches its jobs by polling.
inline constexpr std::string_view kPollingOnlyToken = "polling_only";

// base + "/device/register", as plain text.
std::string device_registration_url(std::string_view base);

// Compact JSON, keys in byte order: deviceId, deviceModel, fcmToken, location.
std::string device_registration_body(std::string_view device_id, std::string_view location);

}  // namespace lumivista
