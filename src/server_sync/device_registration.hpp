// Announces the kiosk to the push-registration service once per start, so
// the service knows the device, its model and its store location. Nothing in
// the program depends on the answer.
#pragma once

#include <chrono>
#include <string>

namespace lumivista::server_sync {

// The location sent when the settings name none.
inline constexpr std::string_view kDefaultDeviceLocation = "brightcube";

struct DeviceRegistrationOptions {
  // Base address of the push-registration service, ending in "/api".
  std::string base_url = default_push_registration_base_url();
  std::chrono::milliseconds timeout{10'000};

  // The same service as the push-print server's default address.
  static std::string default_push_registration_base_url();
};

// Thread body: loads the settings (creating and saving a device id when there
// is none), POSTs deviceId, deviceModel, fcmToken and location to
// <base>/device/register and logs the outcome. No retry. A new id that
// cannot be stored is not registered; the log says why.
void register_device_with_push_service();
void register_device_with_push_service(const DeviceRegistrationOptions& options);

}  // namespace lumivista::server_sync
