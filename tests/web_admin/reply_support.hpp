// Reading a Reply in tests: its body whole, streamed or not, and as JSON.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "http_server/reply_support.hpp"
#include "web_admin/http.hpp"

namespace lumivista::web_admin::test {

using http_server::test::body_of;
using http_server::test::request;

inline nlohmann::json json_of(const Reply& reply) { return nlohmann::json::parse(body_of(reply)); }

}  // namespace lumivista::web_admin::test
