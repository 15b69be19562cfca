// Internal to the HTTP client (http_client.cpp and the http_client_* files
// beside it); callers include http_client.hpp.
//
// One transfer: its state as libcurl's header and body callbacks fill it,
// the cap on the body, a download's temporary file beside its target, and
// the run that keeps the time-outs.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/http_client.hpp"

namespace lumivista::http::detail {

using SteadyClock = std::chrono::steady_clock;

// State of one transfer, filled by libcurl's callbacks.
struct Transfer {
  bool follow_redirects = false;
  const RedirectRule* redirect_rule = nullptr;
  std::string current_url;      // the address whose answer is arriving
  std::uint64_t cap = 0;
  bool download = false;
  bool skip_error_body = false;
  std::filesystem::path target;

  int status = 0;
  Headers headers;
  std::optional<std::string> location;
  bool final_head = false;      // the head of the answer we keep has arrived
  int redirect_heads = 0;       // heads of answers that libcurl followed
  std::optional<std::string> refused_redirect;  // where a refused redirect led
  bool too_large = false;
  bool stopped_on_status = false;
  std::string body;
  std::uint64_t received = 0;
  SteadyClock::time_point last_data{};

  // Download only.
  int fd = -1;
  std::filesystem::path temp;
  std::optional<Error> file_error;
};

// libcurl's CURLOPT_HEADERFUNCTION and CURLOPT_WRITEFUNCTION, their user
// pointer the Transfer.
size_t header_cb(char* data, size_t size, size_t count, void* user);
size_t write_cb(char* data, size_t size, size_t count, void* user);

// Closes and removes a download's temporary file, if it has one.
void discard_temp(Transfer& t);
// Makes a download's complete temporary file durable and renames it over the target.
Status finish_download(Transfer& t);

enum class Deadline { None, Head, Read };

// Runs the transfer. Downloads drive libcurl's multi interface so that the
// head and each read have their own deadline; other requests use libcurl's
// whole-request time-out.
CURLcode run(CURL* easy, Transfer& t, Millis head_timeout, Millis read_timeout, Deadline& hit);

}  // namespace lumivista::http::detail
