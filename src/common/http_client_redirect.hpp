// Internal to the HTTP client (http_client.cpp and the http_client_* files
// beside it); callers include http_client.hpp.
//
// The redirects a transfer may follow: the Location resolved against the
// address that answered, then checked by redirect_permitted (declared in
// http_client.hpp, defined in http_client_redirect.cpp) and by the caller's
// own rule, before libcurl sends the request to the new address.
#pragma once

#include <string>

namespace lumivista::http::detail {

struct Transfer;

// Whether the redirect to `location` may be followed; a refused one is
// remembered for the error text.
bool redirect_allowed(Transfer& t, const std::string& location);

}  // namespace lumivista::http::detail
