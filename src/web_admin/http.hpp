// The HTTP transport's request and reply, as the site's code names them.
#pragma once

#include "http_server/reply.hpp"
#include "http_server/request.hpp"

namespace lumivista::web_admin {

using http_server::BodySource;
using http_server::Headers;
using http_server::PathParams;
using http_server::raw_path;
using http_server::Reply;
using http_server::Request;
using http_server::same_header_name;

}  // namespace lumivista::web_admin
