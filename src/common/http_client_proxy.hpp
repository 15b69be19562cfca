// Internal to the HTTP client (http_client.cpp and the http_client_* files
// beside it); callers include http_client.hpp.
//
// The proxy a request goes through, chosen from the environment.
#pragma once

#include <string>
#include <string_view>

namespace lumivista::http::detail {

// libcurl reads only the lower-case http_proxy (and its own no_proxy rules);
// the proxy is chosen here from the usual variables in both cases instead, so
// every program and test sees the same rules. "" means none.
std::string proxy_for(std::string_view scheme);
// The hosts reached without the proxy: no_proxy, else NO_PROXY.
std::string no_proxy_hosts();

}  // namespace lumivista::http::detail
