// Every handler of the route table, grouped in handlers_<concern>.cpp files.
// A handler takes the request (its JSON or raw body already read by the
// router) and the shared state, and returns the reply.
#pragma once

#include <functional>
#include <string>

#include "common/error.hpp"

#include "web_admin/http.hpp"
#include "web_admin/server.hpp"

namespace lumivista::web_admin {

// handlers_pages.cpp: the HTML pages, never cached by the browser
// (Cache-Control, Pragma and Expires, in this order).
Headers no_cache_headers();
Reply login_page(const Request& request, const WebAdminState& state);
Reply admin_page(const Request& request, const WebAdminState& state);
Reply admin_printers_page(const Request& request, const WebAdminState& state);
Reply admin_kiosk_page(const Request& request, const WebAdminState& state);
Reply admin_help_images_page(const Request& request, const WebAdminState& state);
Reply settings_page(const Request& request, const WebAdminState& state);

// handlers_auth.cpp: the operator login.
// POST /api/auth, also known as operator_login.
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
// POST /api/kiosk/capture: a visitor's photo becomes a waiting ticket (one
// per style of the store's bundle) and its style jobs start.
Reply kiosk_capture(const Request& request, const WebAdminState& state);
// POST /api/kiosk/reprint: a finished picture of our own peers printed again.
Reply kiosk_reprint(const Request& request, const WebAdminState& state);
// GET /kiosk (handlers_pages.cpp): the visitor page; GET /kiosk/qrcode.js:
// the QR-code library it loads.
Reply kiosk_page(const Request& request, const WebAdminState& state);
Reply kiosk_qr_script(const Request& request, const WebAdminState& state);

// handlers_printers.cpp: the printer profiles, the operator's Windows
// printer, the test print and the installed printers.
Reply list_printers(const Request& request, const WebAdminState& state);
Reply create_printer_profile(const Request& request, const WebAdminState& state);
Reply update_printer_profile(const Request& request, const WebAdminState& state);
Reply delete_printer_profile(const Request& request, const WebAdminState& state);
Reply toggle_printer_profile(const Request& request, const WebAdminState& state);
// POST /api/operator/set-printer, also known as operator_set_printer.
Reply set_operator_printer(const Request& request, const WebAdminState& state);
Reply test_printer_profile(const Request& request, const WebAdminState& state);
Reply list_windows_printers(const Request& request, const WebAdminState& state);
// The test print's reply for what its job gave; a job that throws is
// answered as a failed task ("join error: ...").
Reply answer_test_print(const std::function<Result<std::string>()>& job);

// handlers_processes.cpp: the watched programs.
Reply list_processes(const Request& request, const WebAdminState& state);
Reply stop_process(const Request& request, const WebAdminState& state);
Reply restart_process(const Request& request, const WebAdminState& state);

// handlers_settings.cpp: the operator settings a page may show, and the
// save of the twelve a page may change (the reload flag set after it).
Reply get_settings(const Request& request, const WebAdminState& state);
Reply save_display_settings(const Request& request, const WebAdminState& state);
// The answer to a settings save that failed: 503 when the system lacked
// descriptors or memory for it (the file is as it was, and another try may
// pass), else 200 with its error and "ok": false.
Reply settings_save_failure(const Error& error);

// handlers_store.cpp: the push-print store code of config.toml and its
// report to the push-print server; the store assignment at the central
// server and its public store list.
Reply save_push_config(const Request& request, const WebAdminState& state);
Reply get_push_config(const Request& request, const WebAdminState& state);
Reply request_store_setup(const Request& request, const WebAdminState& state);
Reply poll_setup_status(const Request& request, const WebAdminState& state);
Reply list_public_stores(const Request& request, const WebAdminState& state);

// handlers_albums.cpp: the album sync (one at a time per process), the
// cached albums and the store's albums at the central server.
Reply sync_albums(const Request& request, const WebAdminState& state);
Reply list_local_albums(const Request& request, const WebAdminState& state);
Reply list_store_albums(const Request& request, const WebAdminState& state);

// handlers_system.cpp: the display pause, resume and status; the end of the
// program, the machine's shutdown and restart, the program restart.
Reply pause_display(const Request& request, const WebAdminState& state);
Reply resume_display(const Request& request, const WebAdminState& state);
Reply get_display_status(const Request& request, const WebAdminState& state);
Reply exit_app(const Request& request, const WebAdminState& state);
Reply shutdown_system(const Request& request, const WebAdminState& state);
Reply restart_system(const Request& request, const WebAdminState& state);
Reply restart_program(const Request& request, const WebAdminState& state);

// handlers_help_image.cpp: the help image.
Reply get_help_image(const Request& request, const WebAdminState& state);
Reply upload_help_image(const Request& request, const WebAdminState& state);
Reply delete_help_image(const Request& request, const WebAdminState& state);

// handlers_device.cpp: the kiosk PC's address, name, version and platform.
Reply get_device_status(const Request& request, const WebAdminState& state);
// The IPv4 address of the interface that holds the default route, or
// "unknown"; nothing is sent.
std::string local_ip_address();

}  // namespace lumivista::web_admin
