// Internal to the HTTP client (http_client.cpp and the http_client_* files
// beside it); callers include http_client.hpp.
//
// The error classes the client's callers see (listed at the top of
// http_client.hpp), and a finished transfer's outcome sorted into them.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/http_client.hpp"
#include "common/http_client_transfer.hpp"

namespace lumivista::http::detail {

struct Prepared;

// "builder error", or "builder error for url (<url>)" with an address, over the cause.
Error builder_error(std::string cause, const std::string* url_text = nullptr);

// The error for a transfer that did not end well, or none when its outcome is
// a usable answer.
std::optional<Error> classify(const Prepared& p, const Transfer& t, CURLcode code, Deadline hit,
                              Millis head_timeout, Millis read_timeout);

}  // namespace lumivista::http::detail
