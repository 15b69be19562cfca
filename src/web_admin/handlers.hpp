// Every handler of the route table, grouped in handlers_<concern>.cpp files.
// A handler takes the request (its JSON or raw body already read by the
// router) and the shared state, and returns the reply.
#pragma once

#include "web_admin/reply.hpp"
#include "web_admin/request.hpp"
#include "web_admin/server.hpp"

namespace lumivista::web_admin {

// handlers_pages.cpp: the HTML pages.
Reply login_page(const Request& request, const WebAdminState& state);

// handlers_auth.cpp: the operator login.
Reply login_with_pin(const Request& request, const WebAdminState& state);

// handlers_kiosk.cpp: the kiosk's routes under /api/kiosk.
// GET /api/kiosk/queue: the newest tickets once.
Reply get_kiosk_queue(const Request& request, const WebAdminState& state);
// GET /api/kiosk/queue/sse: the tickets now and after every change; 503 past
// the cap on open streams.
Reply stream_kiosk_queue(const Request& request, const WebAdminState& state);
// POST /api/kiosk/ticket: a waiting ticket's image into the print queue.
Reply print_kiosk_ticket(const Request& request, const WebAdminState& state);
// GET /api/kiosk/config: device, location and the store's enabled styles.
Reply get_kiosk_config(const Request& request, const WebAdminState& state);
// GET and POST /api/kiosk/album-location: the store of the kiosk's pictures.
Reply get_kiosk_album_location(const Request& request, const WebAdminState& state);
Reply set_kiosk_album_location(const Request& request, const WebAdminState& state);
// GET /api/kiosk/styles: the styles the kiosk page offers.
Reply list_kiosk_styles(const Request& request, const WebAdminState& state);

}  // namespace lumivista::web_admin
