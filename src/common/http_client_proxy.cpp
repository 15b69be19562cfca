// The proxy and the hosts reached without it, from the usual variables in
// lower or upper case.
#include "common/http_client_proxy.hpp"

#include <cstdlib>

namespace lumivista::http::detail {

namespace {

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string env_either(const char* lower, const char* upper) {
  std::string v = env_text(lower);
  return v.empty() ? env_text(upper) : v;
}

}  // namespace

std::string proxy_for(std::string_view scheme) {
  std::string v = scheme == "https" ? env_either("https_proxy", "HTTPS_PROXY") : env_either("http_proxy", "HTTP_PROXY");
  return v.empty() ? env_either("all_proxy", "ALL_PROXY") : v;
}

std::string no_proxy_hosts() { return env_either("no_proxy", "NO_PROXY"); }

}  // namespace lumivista::http::detail
