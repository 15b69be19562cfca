// The kiosk's routes under /api/kiosk: the ticket queue and its event
// stream, the ticket print, the kiosk settings and the style list.
#pragma once

#include "web_admin/reply.hpp"
#include "web_admin/request.hpp"
#include "web_admin/server.hpp"

namespace lumivista::web_admin {

// GET /api/kiosk/queue: the newest tickets once.
Reply get_kiosk_queue(const Request& request, const WebAdminState& state);
// GET /api/kiosk/queue/sse: the tickets now and after every change.
Reply stream_kiosk_queue(const Request& request, const WebAdminState& state);
// GET /api/kiosk/config: device, location and the store's enabled styles.
Reply get_kiosk_config(const Request& request, const WebAdminState& state);
// GET /api/kiosk/album-location
Reply get_kiosk_album_location(const Request& request, const WebAdminState& state);
// GET /api/kiosk/styles
Reply list_kiosk_styles(const Request& request, const WebAdminState& state);

}  // namespace lumivista::web_admin
