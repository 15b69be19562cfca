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

}  // namespace lumivista::web_admin
