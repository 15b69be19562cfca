// The kiosk PC as the administration page shows it: its address on the
// network, its name, the program version and the platform.
#include <nlohmann/json.hpp>

#include "common/program_names.hpp"
#include "platform/env.hpp"
#include "platform/net.hpp"
#include "web_admin/handlers.hpp"

namespace lumivista::web_admin {

std::string local_ip_address() {
  auto address = platform::outbound_ipv4_address();
  return address ? platform::ipv4_text(*address) : "unknown";
}

Reply get_device_status(const Request&, const WebAdminState&) {
  // Without COMPUTERNAME (any machine but Windows) the status bar would
  // name no machine at all: the system's host name stands in. Device ids
  // keep using computer_name() alone.
  auto name = platform::computer_name();
  if (!name) name = platform::host_name();
  return Reply::json(200, {{"hostname", name.value_or("")},
                           {"ip", local_ip_address()},
                           {"platform", "windows"},
                           {"version", program::kVersion}});
}

}  // namespace lumivista::web_admin
